-- exit 1
-- What the statement dispatcher says about statements it cannot run.
DROP VIEW v;
FOO;
  select * from t where a = 1;
OPTIMIZE TABLE t;
ALTER VIEW v;
START WORK;
COMMIT WORK please;
/* only a comment */;
