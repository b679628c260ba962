#!/usr/bin/env bash
# Sourced by scripts/test: starts a throwaway OpenLDAP slapd on loopback for
# the directory login tests, with its own configuration, database and
# self-signed certificate in a temporary folder: plain LDAP (StartTLS
# offered) on one port, ldaps on another. The tree under dc=tavrik,dc=test:
#   ou=people: uid=alice (password alice-ldap), uid=al* (star-ldap),
#              uid=bob (bob-ldap);
#   ou=groups: cn=staff (alice), cn=ops (al*, bob).
# An unauthenticated bind (a name without password) is allowed, as some
# directories allow it, so the tests see that the login refuses it itself.
# Exports TAVRIK_LDAP_PORT, TAVRIK_LDAPS_PORT and TAVRIK_LDAP_CACERT.
# Skipped when slapd is absent.
ldap_bin=$(command -v slapd 2>/dev/null || true)
[ -z "$ldap_bin" ] && [ -x /usr/sbin/slapd ] && ldap_bin=/usr/sbin/slapd
ldap_add=$(command -v slapadd 2>/dev/null || true)
[ -z "$ldap_add" ] && [ -x /usr/sbin/slapadd ] && ldap_add=/usr/sbin/slapadd
if [ -n "$ldap_bin" ] && [ -n "$ldap_add" ] && command -v openssl >/dev/null 2>&1; then
  ldap_dir=$(mktemp -d /tmp/tavrik-slapd.XXXXXX)
  ldap_port=$(free_port)
  ldaps_port=$(free_port)
  mkdir -p "$ldap_dir/db"
  cat >"$ldap_dir/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
modulepath /usr/lib/ldap
moduleload back_mdb
pidfile $ldap_dir/slapd.pid
allow bind_anon_dn
TLSCertificateFile $ldap_dir/cert.pem
TLSCertificateKeyFile $ldap_dir/key.pem
database mdb
maxsize 16777216
suffix "dc=tavrik,dc=test"
rootdn "cn=admin,dc=tavrik,dc=test"
rootpw admin-ldap
directory $ldap_dir/db
access to attrs=userPassword by anonymous auth by * none
access to * by * read
EOF
  cat >"$ldap_dir/tree.ldif" <<'EOF'
dn: dc=tavrik,dc=test
objectClass: dcObject
objectClass: organization
dc: tavrik
o: Tavrik tests

dn: ou=people,dc=tavrik,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=tavrik,dc=test
objectClass: organizationalUnit
ou: groups

dn: uid=alice,ou=people,dc=tavrik,dc=test
objectClass: inetOrgPerson
uid: alice
cn: Alice
sn: Liddell
userPassword: alice-ldap

dn: uid=al*,ou=people,dc=tavrik,dc=test
objectClass: inetOrgPerson
uid: al*
cn: Al Star
sn: Star
userPassword: star-ldap

dn: uid=bob,ou=people,dc=tavrik,dc=test
objectClass: inetOrgPerson
uid: bob
cn: Bob
sn: Builder
userPassword: bob-ldap

dn: cn=staff,ou=groups,dc=tavrik,dc=test
objectClass: groupOfNames
cn: staff
member: uid=alice,ou=people,dc=tavrik,dc=test

dn: cn=ops,ou=groups,dc=tavrik,dc=test
objectClass: groupOfNames
cn: ops
member: uid=al*,ou=people,dc=tavrik,dc=test
member: uid=bob,ou=people,dc=tavrik,dc=test
EOF
  ldap_ok=""
  if openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$ldap_dir/key.pem" -out "$ldap_dir/cert.pem" >"$ldap_dir/openssl.log" 2>&1 &&
    "$ldap_add" -f "$ldap_dir/slapd.conf" -l "$ldap_dir/tree.ldif" >"$ldap_dir/slapadd.log" 2>&1 &&
    "$ldap_bin" -f "$ldap_dir/slapd.conf" -h "ldap://127.0.0.1:$ldap_port/ ldaps://127.0.0.1:$ldaps_port/" \
      >"$ldap_dir/slapd.log" 2>&1; then
    for _ in $(seq 1 50); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$ldap_port") 2>/dev/null &&
        (exec 3<>"/dev/tcp/127.0.0.1/$ldaps_port") 2>/dev/null; then
        ldap_ok=1
        break
      fi
      sleep 0.1
    done
  fi
  if [ -n "$ldap_ok" ]; then
    export TAVRIK_LDAP_PORT=$ldap_port TAVRIK_LDAPS_PORT=$ldaps_port TAVRIK_LDAP_CACERT=$ldap_dir/cert.pem
    echo "servers: slapd on 127.0.0.1:$ldap_port (ldaps on $ldaps_port)"
    ldap_stop() {
      [ -f "$ldap_dir/slapd.pid" ] && kill "$(cat "$ldap_dir/slapd.pid")" 2>/dev/null
      for _ in $(seq 1 50); do [ -f "$ldap_dir/slapd.pid" ] || break; sleep 0.1; done
      rm -rf "$ldap_dir"
    }
    stops+=(ldap_stop)
  else
    echo "servers: slapd did not start; its tests will skip"
    tail -n 20 "$ldap_dir/slapadd.log" "$ldap_dir/slapd.log" 2>/dev/null || true
    [ -f "$ldap_dir/slapd.pid" ] && kill "$(cat "$ldap_dir/slapd.pid")" 2>/dev/null
    rm -rf "$ldap_dir"
  fi
fi
