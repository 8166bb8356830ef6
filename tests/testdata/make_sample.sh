#!/usr/bin/env bash
# Regenerates tests/testdata/sample.pgf: a snapshot, made by our encoder, of a
# small SQLite database built with real SQL (two tables, a foreign key, an
# index, and a deletion that leaves free pages).
#
#   tests/testdata/make_sample.sh [BUILD_DIR]     (default: build)
#
# Needs the sqlite3 command and a built pgf_test in BUILD_DIR; the encoding is
# done by the test SampleFile.Regenerate, which runs only when asked.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

sqlite3 "$tmp/sample.db" <<'SQL'
PRAGMA page_size=4096;
PRAGMA journal_mode=DELETE;
CREATE TABLE customer(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE, city TEXT);
CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customer(id),
                    item TEXT NOT NULL, qty INTEGER NOT NULL, placed_at TEXT NOT NULL);
CREATE INDEX orders_customer ON orders(customer_id);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60)
INSERT INTO customer SELECT i, 'Customer ' || i, 'customer' || i || '@example.org',
  CASE i % 4 WHEN 0 THEN 'Lisbon' WHEN 1 THEN 'Oslo' WHEN 2 THEN 'Kyoto' ELSE 'Quito' END FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200)
INSERT INTO orders SELECT i, 1 + i % 60, 'item-' || (i % 17), 1 + i % 5,
  '2024-01-' || printf('%02d', 1 + i % 28) || 'T10:00:00Z' FROM n;
CREATE TABLE scratch(note TEXT);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)
INSERT INTO scratch SELECT printf('%.500c', 'x') FROM n;
DELETE FROM scratch;
SQL

ORVANE_SAMPLE_DB="$tmp/sample.db" ORVANE_SAMPLE_OUT="$PWD/tests/testdata/sample.pgf" \
  "$build/pgf_test" --gtest_filter=SampleFile.Regenerate
echo "wrote tests/testdata/sample.pgf"
