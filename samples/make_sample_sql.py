#!/usr/bin/env python3
"""Writes sample.sql: the bundled sample workload, one transaction per line.

A small shop database with foreign keys and indexes: customers, orders and
order lines are inserted, updated and deleted over a few hundred
transactions; two bulk deletes followed by incremental vacuums make the file
shrink and grow again, and leave free-list pages behind on the way.
Deterministic (fixed seed), so the committed file is reproducible.
"""
import random

random.seed(20261217)
out = []
out.append("-- setup: PRAGMA auto_vacuum=INCREMENTAL; PRAGMA foreign_keys=ON")
out.append(
    "CREATE TABLE customers(id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE, city TEXT);"
    " CREATE TABLE orders(id INTEGER PRIMARY KEY, customer_id INTEGER NOT NULL REFERENCES customers(id),"
    " placed_at TEXT NOT NULL, status TEXT NOT NULL);"
    " CREATE TABLE order_lines(order_id INTEGER NOT NULL REFERENCES orders(id) ON DELETE CASCADE,"
    " sku TEXT NOT NULL, qty INTEGER NOT NULL, note TEXT, PRIMARY KEY(order_id, sku));"
    " CREATE INDEX orders_by_customer ON orders(customer_id);"
    " CREATE INDEX lines_by_sku ON order_lines(sku)")
cities = ["Lisbon", "Tromsø", "Kraków", "Osaka", "Valparaíso", "Nairobi", "Québec", "Dunedin"]
next_customer = 1
next_order = 1
orders = []


def note():
    return "".join(random.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(random.randint(20, 400)))


for tx in range(2, 401):
    stmts = []
    if tx in (160, 300):
        # Bulk delete, then give the space back: the file shrinks.
        cut = orders[: len(orders) * 2 // 3]
        orders = orders[len(cut):]
        stmts.append("DELETE FROM orders WHERE id <= %d" % cut[-1])
        stmts.append("PRAGMA incremental_vacuum")
    elif tx % 7 == 0 and orders:
        victims = random.sample(orders, min(len(orders), random.randint(1, 5)))
        for o in victims:
            orders.remove(o)
            stmts.append("DELETE FROM orders WHERE id = %d" % o)
    elif tx % 5 == 0 and orders:
        for o in random.sample(orders, min(len(orders), 3)):
            stmts.append("UPDATE orders SET status = 'shipped' WHERE id = %d" % o)
            stmts.append("UPDATE order_lines SET note = '%s' WHERE order_id = %d" % (note(), o))
    else:
        for _ in range(random.randint(1, 3)):
            c = next_customer
            next_customer += 1
            stmts.append("INSERT INTO customers VALUES(%d, 'customer %d', 'c%d@example.com', '%s')"
                         % (c, c, c, random.choice(cities)))
            for _ in range(random.randint(1, 4)):
                o = next_order
                next_order += 1
                orders.append(o)
                stmts.append("INSERT INTO orders VALUES(%d, %d, '2026-%02d-%02d', 'new')"
                             % (o, c, random.randint(1, 12), random.randint(1, 28)))
                for k in range(random.randint(1, 6)):
                    stmts.append("INSERT INTO order_lines VALUES(%d, 'SKU-%04d', %d, '%s')"
                                 % (o, random.randint(0, 9999) * 10 + k, random.randint(1, 9), note()))
    out.append("; ".join(stmts))

with open("sample.sql", "w", encoding="utf-8") as f:
    f.write("\n".join(out) + "\n")
