#!/usr/bin/env python3
"""Fills a Halvorin database with a grown service's data, for bench/growth.sh.

Usage: growth_db.py DB_PATH FILINGS LOG_ROWS

The schema must exist already (the service creates it on start). The store's
own indexes are dropped first, so the rows go in fast and the next start of
the service builds them, as it does on a file written by an older build.
Writes 2,600 companies (some named "Banco ..."), FILINGS filings over the
years (30,000 a year, newest in 2026), both full-text indexes, and LOG_ROWS
usage-log rows of 1,000 other keys spread over the last 300 days.
"""
import datetime
import random
import sqlite3
import sys
import time

path, filings, log_rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
con = sqlite3.connect(path, isolation_level=None)
con.execute("PRAGMA journal_mode=WAL")
con.execute("PRAGMA synchronous=OFF")
con.execute("PRAGMA cache_size=-1000000")
for (name,) in con.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL").fetchall():
    con.execute(f"DROP INDEX {name}")
rng = random.Random(19)
start = time.time()

sectors = ["Bancos", "Energia Elétrica", "Petróleo e Gás", "Saneamento", "Varejo",
           "Telecomunicações", "Construção Civil", "Mineração", "Seguradoras", "Alimentos"]
con.execute("BEGIN")
con.executemany(
    "INSERT OR IGNORE INTO companies (ticker, name, cnpj, cvm_code, sector, status)"
    " VALUES (?,?,?,?,?,?)",
    [(f"T{i:04d}3", ("BANCO " if i % 40 == 0 else "COMPANHIA ") + f"{i:05d} S.A.",
      f"{i:08d}0001{i % 100:02d}", f"{10000 + i}", sectors[i % len(sectors)],
      "ATIVO" if i % 3 else "CANCELADO") for i in range(2600)])
con.execute("COMMIT")

categories = ["Fato Relevante", "Comunicado ao Mercado", "Aviso aos Acionistas",
              "Assembleia", "Calendário de Eventos Corporativos", "Dados Econômico-Financeiros",
              "Reunião da Administração", "Valores Mobiliários Negociados e Detidos"]
years = max(1, filings // 30000)
first = datetime.datetime(2026, 12, 31) - datetime.timedelta(days=365 * years)
span = 365 * years * 86400


def filing(i):
    when = first + datetime.timedelta(seconds=rng.randrange(span))
    company = rng.randrange(1, 2601)
    return (f"{company:06d}-{i:09d}", company, f"{company:08d}0001{company % 100:02d}",
            categories[i % len(categories)], "Tipo", "Espécie",
            f"Assunto do documento {i} sobre resultados e operações da companhia {company}",
            when.date().isoformat(), when.strftime("%Y-%m-%d %H:%M:%S"), f"{i:012d}", "1",
            f"https://www.rad.cvm.gov.br/ENET/frmDownloadDocumento.aspx?Tela=ext&numProtocolo={i}",
            1)


con.execute("BEGIN")
for at in range(0, filings, 10000):
    con.executemany(
        "INSERT INTO filings (external_id, company_id, cnpj, category, type, species, subject,"
        " reference_date, delivery_date, protocol, version, download_url, importance)"
        " VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        [filing(i) for i in range(at, min(filings, at + 10000))])
con.execute("COMMIT")
con.execute("INSERT INTO companies_fts(companies_fts) VALUES('rebuild')")
con.execute("INSERT INTO filings_fts(filings_fts) VALUES('rebuild')")
print(f"companies and {filings} filings: {time.time() - start:.1f} s", flush=True)

# The log, in time order (as requests write it), in one statement per 5 million rows.
start = time.time()
now = int(time.time())
first_log = now - 300 * 86400
endpoints = ["/api/v1/market/selic", "/api/v1/market/overview", "/api/v1/companies",
             "/api/v1/filings", "/api/v1/companies/search", "/api/v1/market/cdi",
             "/api/v1/market/fx"]
case = " ".join(f"WHEN {i} THEN '{e}'" for i, e in enumerate(endpoints))
step = 5_000_000
for at in range(0, log_rows, step):
    n = min(step, log_rows - at)
    con.execute("BEGIN")
    con.execute(
        f"WITH RECURSIVE k(i) AS (SELECT {at} UNION ALL SELECT i + 1 FROM k WHERE i < {at + n - 1})"
        " INSERT INTO usage_log (api_key_id, endpoint, method, status_code, response_time_ms, ip,"
        " created_at)"
        f" SELECT 2 + i % 1000, CASE i % 7 {case} END, 'GET', 200, i % 13,"
        " '10.0.' || (i % 200) || '.' || (i % 250),"
        f" datetime({first_log} + i * {300 * 86400} / {max(log_rows, 1)}, 'unixepoch') FROM k")
    con.execute("COMMIT")
    print(f"  usage_log: {at + n} rows, {time.time() - start:.1f} s", flush=True)
con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
con.close()
