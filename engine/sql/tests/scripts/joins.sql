-- exit 1
-- Joins: JOIN ... ON and WHERE links, outer joins, the join planner and its plans.
CREATE TABLE a (id INTEGER, x INTEGER, PRIMARY KEY (id));
CREATE INDEX ax ON a (x);
CREATE TABLE b (id INTEGER, x INTEGER, y INTEGER, PRIMARY KEY (id));
INSERT INTO a VALUES (1, 1);
INSERT INTO a VALUES (2, 2);
INSERT INTO a VALUES (3, 3);
INSERT INTO a VALUES (4, NULL);
INSERT INTO a VALUES (5, 1);
INSERT INTO b VALUES (1, 1, 5);
INSERT INTO b VALUES (2, NULL, 6);
SELECT a.id, b.id FROM a LEFT OUTER JOIN b ON a.x = b.x ORDER BY a.id;
SELECT a.id, b.id FROM b RIGHT OUTER JOIN a ON b.x = a.x ORDER BY a.id;
.plan on
SELECT a.id, b.id FROM a, b WHERE a.x = b.x ORDER BY a.id;
SELECT a.id, b.id FROM a, b WHERE a.x = b.x ORDER BY a.id NOJOINOPTIMIZE;
SELECT a.id, b.y FROM a JOIN b ON a.x = b.x AND b.y = 5 ORDER BY a.id JOINOPTIMIZECOSTS;
.plan off
DROP INDEX a.ax;
CREATE INDEX bx ON b (x);
.plan on
SELECT a.id, b.id FROM a, b WHERE a.x = b.x ORDER BY a.id;
.plan off
SELECT a.id FROM a JOIN b ON b.x = 5;
