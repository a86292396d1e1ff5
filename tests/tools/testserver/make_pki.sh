#!/usr/bin/env bash
# make_pki.sh DIR [all]: the test certificates of one run, made fresh with openssl (EC P-256 keys).
#   ca.pem            a certificate authority (basic constraints CA:TRUE)
#   localhost.pem     issued by it for localhost, 127.0.0.1 and ::1
#   other.pem         issued by it for other.test only
#   expired.pem       issued by it for the localhost names, valid only in 2020
#   future.pem        issued by it for the localhost names, valid from a year on
#   pin.pem           self-signed for the localhost names, no basic constraints at all
#   pin_other.pem     the same for other.test only
#   pin_expired.pem   the same as pin.pem, valid only in 2020
#   pin_future.pem    the same as pin.pem, valid from a year on
# With "all", also these, for the tests of the verifier's rarer cases:
#   sub_ca.pem        an issuing authority issued by ca.pem (CA:TRUE, path length 0)
#   sub_leaf.pem      issued by sub_ca.pem for the localhost names
#   sub_chain.pem     sub_leaf.pem followed by sub_ca.pem, as a server sends its chain
#   cn_only.pem       issued by ca.pem with the common name localhost and no alternative names
#   pin_cn_only.pem   self-signed, common name localhost, no alternative names, no basic constraints
# Each NAME.pem has its key in NAME.key. PKI_EXTRA_SAN (such as "IP:10.77.0.2") adds names to the
# localhost leaves and pins.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
export OPENSSL_CONF=/dev/null

local_names="DNS:localhost, IP:127.0.0.1, IP:::1${PKI_EXTRA_SAN:+, $PKI_EXTRA_SAN}"
cat > ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
email_in_dn = no
[anything]
commonName = supplied
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[leaf_local]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $local_names
[sub_ca_ext]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf_cn_only]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[pin_cn_only]
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
[leaf_other]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
[pin_local]
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = $local_names
[pin_other]
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.test
CNF
: > index.txt
echo 1000 > serial

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
csr() { openssl req -new -config ca.cnf -key "$1.key" -subj "/CN=$2" -out "$1.csr"; }

past_from=20200101000000Z
past_until=20200201000000Z
now_from=$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)
now_until=$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)
future_from=$(date -u -d '+365 days' +%Y%m%d%H%M%SZ)
future_until=$(date -u -d '+730 days' +%Y%m%d%H%M%SZ)

# issue NAME CN EXTENSIONS FROM UNTIL [ISSUER|self]   (the issuer is ca by default)
issue() {
  local name=$1 cn=$2 ext=$3 from=$4 until=$5 issuer=${6:-ca}
  key "$name"
  csr "$name" "$cn"
  if [ "$issuer" = self ]; then
    openssl ca -batch -config ca.cnf -selfsign -keyfile "$name.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$ext" -startdate "$from" -enddate "$until" -notext 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -cert "$issuer.pem" -keyfile "$issuer.key" -in "$name.csr" -out "$name.pem" \
      -extensions "$ext" -startdate "$from" -enddate "$until" -notext 2>/dev/null
  fi
  rm -f "$name.csr"
}

issue ca "Ostrand Test CA" ca_ext "$now_from" "$now_until" self
issue localhost localhost leaf_local "$now_from" "$now_until"
issue other other.test leaf_other "$now_from" "$now_until"
issue expired localhost leaf_local "$past_from" "$past_until"
issue future localhost leaf_local "$future_from" "$future_until"
issue pin localhost pin_local "$now_from" "$now_until" self
issue pin_other other.test pin_other "$now_from" "$now_until" self
issue pin_expired localhost pin_local "$past_from" "$past_until" self
issue pin_future localhost pin_local "$future_from" "$future_until" self
if [ "${2:-}" = all ]; then
  issue sub_ca "Ostrand Test Issuing CA" sub_ca_ext "$now_from" "$now_until"
  issue sub_leaf localhost leaf_local "$now_from" "$now_until" sub_ca
  cat sub_leaf.pem sub_ca.pem > sub_chain.pem
  cp sub_leaf.key sub_chain.key
  issue cn_only localhost leaf_cn_only "$now_from" "$now_until"
  issue pin_cn_only localhost pin_cn_only "$now_from" "$now_until" self
fi
rm -f ./*.old ./[0-9A-F]*.pem
