#!/usr/bin/env bash
# Runs a test program inside a throw-away PostgreSQL cluster made by pg_virtualenv, with the
# usual PG* variables set for it. Where pg_virtualenv is not installed the program runs as it
# is, and its PostgreSQL tests skip themselves for want of VORPADE_TEST_PG.
set -euo pipefail
if ! command -v pg_virtualenv >/dev/null 2>&1; then
  echo "pg_virtualenv is not installed: the PostgreSQL tests skip" >&2
  exec "$@"
fi
# As root pg_virtualenv always names its cluster "regress": runs from other build trees on this
# machine wait for each other. flock holds the lock until the program ends; the cluster's server
# does not inherit it (-o), so a server left behind by a killed run holds up no later run.
exec flock -o "${TMPDIR:-/tmp}/vorpade-pg-virtualenv.lock" pg_virtualenv -- bash -c '
  set -euo pipefail
  if [ -z "${PGPORT:-}" ]; then
    PGPORT=$(pg_conftool -s "$PGVERSION" regress show port)
    export PGPORT
  fi
  export VORPADE_TEST_PG=1
  # How a test stops and starts the server under its feet.
  export VORPADE_TEST_PG_CTL="pg_ctlcluster $PGVERSION regress"
  exec "$@"' with-postgres "$@"
