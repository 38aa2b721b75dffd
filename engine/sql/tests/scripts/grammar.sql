-- exit 1
-- The SELECT, INSERT, UPDATE and DELETE grammar through a script: positions count from each
-- statement's place in the script. Statements that parse stop where the engine cannot run
-- them yet.
SELECT a, SUM(b)
  FROM loans l LEFT OUTER JOIN payments p ON l.id = p.loan
  WHERE l.id IN (SELECT loan FROM cases)
  GROUP BY a TOP 10;
SELECT a FROM loans ORDER BY a
  UNION SELECT a FROM payments;
select * from loans JOIN loans ON loans.id = loans.id;
SELECT SUM(x) + y FROM loans;
INSERT INTO loans (id, amount) VALUES (1, 2) COMMIT INTERVAL 100;
INSERT INTO loans x FOO;
UPDATE loans SET amount = 0 FROM payments;
DELETE FROM loans WHERE id = 1 COMMIT NOW;
SELECT a FROM loans ENCRYPTED 'secret';
