-- exit 1
-- IN (SELECT ...): plain, correlated and nested sub-queries with their plans, the one-column
-- rule, and the identity values.
CREATE TABLE t (id INTEGER, x INTEGER, g INTEGER, PRIMARY KEY (id));
CREATE TABLE u (id AUTOINC, y INTEGER, g INTEGER, name VARCHAR(10), PRIMARY KEY (id));
CREATE INDEX uy ON u (y);
INSERT INTO t VALUES (1, 1, 1);
INSERT INTO t VALUES (2, 2, 1);
INSERT INTO t VALUES (3, 3, 2);
INSERT INTO t VALUES (4, NULL, 2);
INSERT INTO u (y, g, name) VALUES (1, 1, 'a');
INSERT INTO u (y, g, name) VALUES (1, 2, 'b');
INSERT INTO u (y, g, name) VALUES (3, 2, 'n');
INSERT INTO u (y, g, name) VALUES (NULL, 2, 'z');
SELECT @@IDENTITY;
SELECT id, LASTAUTOINC('u') FROM t ORDER BY id;
.plan on
SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE name < 'm') ORDER BY id;
SELECT id FROM t WHERE t.x IN (SELECT u.y FROM u WHERE u.g = t.g) ORDER BY id;
.plan off
SELECT id FROM t WHERE x NOT IN (SELECT y FROM u) ORDER BY id;
SELECT id FROM t WHERE x IN (SELECT y FROM u WHERE g IN (SELECT g FROM t WHERE id > 2))
  ORDER BY id;
SELECT t.id, u.id FROM t, u WHERE t.g = u.g AND t.x IN (SELECT y FROM u WHERE g = 1)
  ORDER BY t.id, u.id;
SELECT id FROM t WHERE x IN (SELECT y, g FROM u);
