#!/usr/bin/env python3
"""Starts the service with METRICS_ADDR, sends it some requests and parses the
scrape with the Prometheus client library's own parser: every family must
parse, carry its declared type, and histograms must be whole (cumulative
buckets ending in +Inf equal to the count).

Usage: parse_scrape_test.py BINARY. Exits 77 (skipped) when the parser is not
installed (python3-prometheus-client, see scripts/setup.sh)."""
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("python3-prometheus-client is not installed: skipped")
    sys.exit(77)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(port, path, headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status, r.headers, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read().decode()


def wait_port(port, proc):
    for _ in range(600):
        if proc.poll() is not None:
            raise SystemExit(f"service exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"port {port} did not open")


def main():
    binary = sys.argv[1]
    port, metrics_port = free_port(), free_port()
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PORT=str(port), METRICS_ADDR=f"127.0.0.1:{metrics_port}",
                   DATABASE_PATH=os.path.join(tmp, "h.db"), API_KEY="scrape-key",
                   BCB_BASE_URL="http://127.0.0.1:1", CVM_BASE_URL="http://127.0.0.1:1",
                   NO_COLOR="1")
        proc = subprocess.Popen([binary], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            wait_port(port, proc)
            wait_port(metrics_port, proc)
            key = {"X-API-Key": "scrape-key"}
            for path in ["/health", "/health/ready", "/api/v1/market/selic", "/nowhere"]:
                get(port, path, key)
            get(port, "/api/v1/companies/7", key)
            status, headers, text = get(metrics_port, "/metrics")
        finally:
            proc.terminate()
            proc.wait(30)

    failures = []
    if status != 200:
        failures.append(f"scrape status {status}")
    if headers.get("Content-Type") != "text/plain; version=0.0.4; charset=utf-8":
        failures.append(f"Content-Type {headers.get('Content-Type')}")
    families = {f.name: f for f in text_string_to_metric_families(text)}
    want = {
        "halvorin_build_info": "gauge",
        "halvorin_http_requests": "counter",
        "halvorin_http_request_duration_seconds": "histogram",
        "halvorin_http_open_connections": "gauge",
        "halvorin_usage_events_queued": "gauge",
        "halvorin_usage_events_written": "counter",
        "halvorin_usage_events_lost": "counter",
        "halvorin_log_lines_dropped": "counter",
        "halvorin_rate_limit_buckets": "gauge",
        "halvorin_kept_answer_hits": "counter",
        "halvorin_kept_answer_misses": "counter",
        "halvorin_syncs": "counter",
        "halvorin_sync_rows_imported": "counter",
        "halvorin_database_size_bytes": "gauge",
        "halvorin_database_wal_size_bytes": "gauge",
    }
    for name, kind in want.items():
        if name not in families:
            failures.append(f"family {name} missing")
        elif families[name].type != kind:
            failures.append(f"family {name} is a {families[name].type}, not a {kind}")

    requests = {(s.labels["route"], s.labels["method"], s.labels["status"]): s.value
                for s in families["halvorin_http_requests"].samples}
    for labels, value in {("/health", "GET", "2xx"): 1, ("/health/ready", "GET", "5xx"): 1,
                          ("/api/v1/market/selic", "GET", "2xx"): 1,
                          ("/api/v1/companies/:id", "GET", "4xx"): 1,
                          ("unmatched", "GET", "4xx"): 1}.items():
        if requests.get(labels) != value:
            failures.append(f"requests {labels}: {requests.get(labels)}, want {value}")

    # Each route's buckets rise, end at +Inf, and +Inf equals the count.
    routes = {}
    for s in families["halvorin_http_request_duration_seconds"].samples:
        routes.setdefault(s.labels["route"], []).append(s)
    for route, samples in routes.items():
        buckets = [(float(s.labels["le"]), s.value) for s in samples if s.name.endswith("_bucket")]
        count = [s.value for s in samples if s.name.endswith("_count")]
        values = [v for _, v in buckets]
        if values != sorted(values) or buckets[-1][0] != float("inf") or count != [values[-1]]:
            failures.append(f"histogram of {route} is not whole: {buckets} count {count}")
    if families["halvorin_build_info"].samples[0].labels.get("version") in (None, ""):
        failures.append("build_info carries no version")

    for f in failures:
        print("FAIL:", f)
    if failures:
        print(text)
        return 1
    print(f"ok: {len(families)} families parsed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
