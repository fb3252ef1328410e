# Validates XML files against a schema with python3-xmlschema, a validator
# independent of libxml2: validate.py SCHEMA FILE... prints one line per file
# ("ok" or the first error) and exits 1 when any file fails.
import sys
import xmlschema

schema = xmlschema.XMLSchema(sys.argv[1])
bad = 0
for path in sys.argv[2:]:
    errors = list(schema.iter_errors(path))
    print("%s: %s" % (path, "ok" if not errors else str(errors[0]).splitlines()[0]))
    bad += bool(errors)
sys.exit(1 if bad else 0)
