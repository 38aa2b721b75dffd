-- Comparisons that must mean the same on every path: decimal literals against a DECIMAL column,
-- a NULL literal on either side of a column, REPLACE in a select list, sub-query tests under OR
-- in a join.
CREATE TABLE bc (id INTEGER, dc DECIMAL(10,2));
INSERT INTO bc VALUES (1, 0.01);
INSERT INTO bc VALUES (2, 0.10);
INSERT INTO bc VALUES (3, 99.99);
SELECT id FROM bc WHERE dc = 0.01;
SELECT id FROM bc WHERE dc IN (0.01, 0.1);
SELECT id FROM bc WHERE dc >= 0.1;
SELECT id FROM bc WHERE dc <= 99.99;
SELECT id FROM bc WHERE dc BETWEEN 0.01 AND 0.1;
CREATE INDEX bcdc ON bc (dc);
SELECT id FROM bc WHERE dc = 0.01;
SELECT id FROM bc WHERE dc BETWEEN 0.01 AND 0.1;
UPDATE bc SET dc = 5 WHERE dc = 0.1;
DELETE FROM bc WHERE dc = 0.01;
SELECT id FROM bc;
CREATE TABLE r (id INTEGER, n VARCHAR(5));
INSERT INTO r VALUES (1, NULL);
INSERT INTO r VALUES (2, 'a');
INSERT INTO r VALUES (3, 'z');
SELECT COUNT(*) FROM r WHERE NULL < n;
SELECT COUNT(*) FROM r WHERE n > NULL;
UPDATE r SET id = id + 10 WHERE NULL < n;
SELECT COUNT(*) FROM r WHERE NULL <= n;
DELETE FROM r WHERE NULL <= n;
SELECT id FROM r;
CREATE TABLE t (s VARCHAR(120));
INSERT INTO t VALUES ('A & B');
SELECT REPLACE('&' WITH '&amp;' IN s) AS r FROM t;
CREATE TABLE a (id INTEGER, x INTEGER, y INTEGER);
CREATE TABLE b (id INTEGER, x INTEGER, y INTEGER);
INSERT INTO a VALUES (1, 20, 5);
INSERT INTO b VALUES (1, 7, 5);
SELECT p.id, r.id FROM a p JOIN b r ON p.y = r.y WHERE (p.x > 16 OR p.y IN (SELECT q.x FROM b q));
SELECT p.id, r.id FROM a p, b r WHERE p.y = r.y AND (p.x > 16 OR p.y NOT IN (SELECT q.x FROM b q));
