#!/usr/bin/env python3
"""Fills a Halvorin database with three years of daily market rows.

Usage: fill_market.py DB_PATH [DAYS]
The schema must exist already (the service creates it on start).
"""
import datetime
import sqlite3
import sys

path = sys.argv[1]
days = int(sys.argv[2]) if len(sys.argv) > 2 else 3 * 365
con = sqlite3.connect(path)
today = datetime.date(2026, 12, 1)
rows = []
for i in range(days):
    d = (today - datetime.timedelta(days=i)).isoformat()
    rows.append(d)
con.executemany(
    "INSERT OR IGNORE INTO selic_history (date, daily_rate, annual_rate, target_rate) VALUES (?,?,?,?)",
    [(d, 0.043739, None, 11.25 if i % 3 else None) for i, d in enumerate(rows)])
con.executemany(
    "INSERT OR IGNORE INTO cdi_history (date, daily_rate, annual_rate) VALUES (?,?,?)",
    [(d, 0.043739, 11.15) for d in rows])
con.executemany(
    "INSERT OR IGNORE INTO ipca_history (date, monthly_rate, accumulated_12m) VALUES (?,?,?)",
    [(d, 0.42, 4.51) for d in rows[::30]])
for pair, rate in (("USD/BRL", 4.9453), ("EUR/BRL", 5.3789)):
    con.executemany("INSERT OR IGNORE INTO fx_rates (date, pair, rate) VALUES (?,?,?)",
                    [(d, pair, rate) for d in rows])
con.commit()
con.close()
