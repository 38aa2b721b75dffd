-- Grouped results show the user's columns only: the counts kept for AVG and STDDEV stay hidden.
CREATE TABLE t (id INTEGER, a INTEGER, x INTEGER, m DECIMAL(12,2), PRIMARY KEY (id));
INSERT INTO t VALUES (1, 1, 1, 12.50);
INSERT INTO t VALUES (2, 1, 2, -3.25);
INSERT INTO t VALUES (3, 2, 10, NULL);
SELECT COUNT(*) FROM t;
SELECT AVG(x) FROM t WHERE a = 1;
SELECT a, COUNT(*), AVG(x), STDDEV(x), SUM(m), AVG(m) FROM t GROUP BY a;
SELECT SUM(m), MIN(m), MAX(m), AVG(m), COUNT(m) FROM t;
SELECT a FROM t INTERSECT SELECT a FROM t WHERE x > 1;
