#!/usr/bin/env python3
"""Writes the SQL script that loads the same rows as one CVM import, for the
sqlite3 command-line tool: one transaction of the import's statements, then the
full-text rebuild the import ends with.

Usage: import_sql.py registry FILE.csv > companies.sql
       import_sql.py filings FILE.zip > filings.sql
"""
import csv
import io
import sys
import zipfile


def q(text):
    return "'" + text.replace("'", "''") + "'"


def rows(text):
    reader = csv.reader(io.StringIO(text, newline=""), delimiter=";")
    header = [h.strip() for h in next(reader)]
    at = {name: i for i, name in enumerate(header)}
    for record in reader:
        if len(record) != len(header):
            continue
        yield lambda *names: next((record[at[n]].strip() for n in names if n in at), "")


def registry(path):
    out = ["BEGIN;"]
    text = open(path, encoding="latin-1", newline="").read()
    for value in rows(text):
        name, cnpj = value("DENOM_SOCIAL"), value("CNPJ_CIA")
        if not name or not cnpj:
            continue
        out.append(
            "INSERT INTO companies (ticker, name, cnpj, cvm_code, sector, status, updated_at) "
            f"VALUES ('', {q(name)}, {q(cnpj)}, {q(value('CD_CVM'))}, {q(value('SETOR_ATIV'))}, "
            f"{q(value('SIT'))}, strftime('%Y-%m-%dT%H:%M:%SZ','now')) ON CONFLICT(cnpj) DO UPDATE SET "
            "ticker=excluded.ticker, name=excluded.name, cvm_code=excluded.cvm_code, "
            "sector=excluded.sector, status=excluded.status, updated_at=excluded.updated_at;")
    out += ["COMMIT;", "INSERT INTO companies_fts(companies_fts) VALUES('rebuild');"]
    return out


def filings(path):
    out = ["BEGIN;"]
    archive = zipfile.ZipFile(path)
    for name in archive.namelist():
        if not name.endswith(".csv"):
            continue
        for value in rows(archive.read(name).decode("latin-1")):
            delivery = value("DT_ENTREGA", "Data_Entrega")
            if not delivery:
                continue
            cnpj = value("CNPJ_CIA", "CNPJ_Companhia")
            protocol = value("NUM_PROTOCOLO", "Protocolo_Entrega")
            external = value("NUM_SEQ") or f"{cnpj}-{delivery}-{protocol}"
            fields = [value("CATEG_DOC", "Categoria"), value("TP_DOC", "Tipo"),
                      value("ESPECIE", "Especie"), value("ASSUNTO", "Assunto"),
                      value("DT_REFER", "Data_Referencia"), delivery, protocol,
                      value("VERSAO", "Versao"), value("LINK_DOC", "Link_Download")]
            out.append(
                "INSERT INTO filings (external_id, company_id, cnpj, category, type, species, "
                "subject, reference_date, delivery_date, protocol, version, download_url, importance) "
                f"VALUES ({q(external)}, (SELECT id FROM companies WHERE cnpj = {q(cnpj)}), {q(cnpj)}, "
                + ", ".join(q(f) for f in fields) + ", 0) ON CONFLICT(external_id) DO NOTHING;")
    out += ["COMMIT;", "INSERT INTO filings_fts(filings_fts) VALUES('rebuild');"]
    return out


kind, path = sys.argv[1], sys.argv[2]
lines = registry(path) if kind == "registry" else filings(path)
sys.stdout.write("\n".join(lines) + "\n")
sys.stderr.write(f"{len(lines) - 3} rows\n")
