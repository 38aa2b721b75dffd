-- exit 1
-- EXPORT and IMPORT TABLE; relative file names land in the working folder.
CREATE TABLE t (a INTEGER, b VARCHAR(10), d DATE, h TIME, n NUMERIC(10,2));
INSERT INTO t VALUES (1, 'one', '2024-02-29', '13:45:00', 12.5);
INSERT INTO t VALUES (2, 'two "quoted"', NULL, NULL, -0.25);
INSERT INTO t VALUES (3, NULL, '1999-12-31', '00:00:01', NULL);
EXPORT TABLE t TO [t.txt];
CREATE TABLE u (a INTEGER, b VARCHAR(10), d DATE, h TIME, n NUMERIC(10,2));
IMPORT TABLE u FROM [t.txt];
IMPORT TABLE u EXCLUSIVE FROM "t.txt";
EXPORT TABLE u EXCLUSIVE TO [u.txt] DELIMITER ';' WITH HEADERS COLUMNS (n, a, d, h) DATE 'dd/mm/yyyy' TIME 'hh:nn ampm' DECIMAL ',';
EMPTY TABLE u;
IMPORT TABLE u FROM [u.txt] DELIMITER ';' WITH HEADERS COLUMNS (n, a, d, h) DATE 'dd/mm/yyyy' TIME 'hh:nn ampm' DECIMAL ',';
-- Errors of the tables, the columns and the files.
EXPORT TABLE IF EXISTS nosuch TO [n.txt];
IMPORT TABLE IF EXISTS nosuch FROM [n.txt];
EXPORT TABLE nosuch TO [n.txt];
EXPORT TABLE t TO [c.txt] COLUMNS (a, nosuch);
-- Grammar.
EXPORT TABLE t TO 'x.txt';
EXPORT TABLE t [x.txt];
IMPORT TABLE u TO [x.txt];
EXPORT TABLE t TO [x.txt] WITH COLUMNS;
EXPORT TABLE t TO [x.txt] COLUMNS a;
EXPORT TABLE t TO [x.txt] COLUMNS (a, 'b');
EXPORT TABLE t TO [x.txt] COLUMNS ();
EXPORT TABLE t TO [x.txt] DATE yyyy;
EXPORT TABLE t TO [x.txt] TIME 5;
EXPORT TABLE t TO [x.txt] DELIMITER 5;
EXPORT TABLE t TO [x.txt] DELIMITER a;
EXPORT TABLE t TO [x.txt] DECIMAL ',' DELIMITER ';';
EXPORT TABLE t TO [x.txt] EXCLUSIVE;
EXPORT TABLE t TO [x.txt] DELIMITER '';
EXPORT TABLE t TO [x.txt] DECIMAL '';
EXPORT TABLE t TO [x.txt] DELIMITER ';;' DECIMAL ',,';
