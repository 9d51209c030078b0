#!/bin/sh
# Certificates for the transport's tests: make-certs.sh DIR
#   ca.pem            the CA every node trusts (other-ca.pem: one nobody trusts)
#   n0.pem n0.key     URI:n0, DNS:n0, DNS:localhost, IP:127.0.0.1; serverAuth and clientAuth
#   n1.pem n1.key     URI:n1; clientAuth
#   n2.pem n2.key     URI:n2; clientAuth
#   noeku.*           URI:noeku, no extended key usage
#   nosan.*           clientAuth, no subjectAltName
#   dnsonly.*         DNS:dnsonly only; clientAuth
#   other.*           signed by other-ca
#   mismatch.key      a key that belongs to no certificate
#   zerouri.*         a URI with a zero byte, then URI:clean; clientAuth
#   r1 to r5 (.pem .key)  URI:rN, DNS:rN, IP:127.0.0.1; serverAuth and clientAuth
#   split.*           URI:r2, then DNS:r1; serverAuth and clientAuth
#   cnonly.*          CN r1, no subjectAltName; serverAuth and clientAuth
#   wild.*            DNS:*.nodes; serverAuth and clientAuth
#   dnsr2.*           DNS:r2, IP:127.0.0.1 and no URI; serverAuth and clientAuth (a host's certificate named
#                     like node r2, which is not r2)
#   m1 m2 m3 m4 (.pem .key)  URI:mN, DNS:mN, DNS:localhost, IP:127.0.0.1; serverAuth and clientAuth
#                     (the Raft transport checks the peer host name against the node id)
#   m9.*              URI:m9; clientAuth (a cluster certificate in no peer list)
#   nodes/            ca.pem, and n0 n1 n2 (.pem .key) with URI:nN, DNS:nN, DNS:localhost,
#                     IP:127.0.0.1; serverAuth and clientAuth (the probe nodes' certificates)
set -eu
dir=${1:?usage: make-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {
    key "$1.key"
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 3650 -out "$1.pem" \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf NAME CA EXTENSIONS...
leaf() {
    name=$1 signer=$2
    shift 2
    key "$name.key"
    openssl req -new -key "$name.key" -subj "/CN=$name" -out "$name.csr" 2>/dev/null
    printf '%s\n' "basicConstraints=CA:FALSE" "$@" > "$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$signer.pem" -CAkey "$signer.key" -CAcreateserial -days 3650 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
}

ca ca "Murre test CA"
ca other-ca "Murre other CA"
leaf n0 ca "subjectAltName=URI:n0,DNS:n0,DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
leaf n1 ca "subjectAltName=URI:n1" "extendedKeyUsage=clientAuth"
leaf n2 ca "subjectAltName=URI:n2" "extendedKeyUsage=clientAuth"
leaf noeku ca "subjectAltName=URI:noeku"
leaf nosan ca "extendedKeyUsage=clientAuth"
leaf dnsonly ca "subjectAltName=DNS:dnsonly" "extendedKeyUsage=clientAuth"
leaf other other-ca "subjectAltName=URI:other" "extendedKeyUsage=clientAuth"
key mismatch.key
for r in r1 r2 r3 r4 r5; do
    leaf $r ca "subjectAltName=URI:$r,DNS:$r,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
done
leaf split ca "subjectAltName=URI:r2,DNS:r1,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
key cnonly.key
openssl req -new -key cnonly.key -subj "/CN=r1" -out cnonly.csr 2>/dev/null
printf '%s\n' "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth,clientAuth" > cnonly.ext
openssl x509 -req -in cnonly.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile cnonly.ext \
    -out cnonly.pem 2>/dev/null
rm -f cnonly.csr cnonly.ext
leaf wild ca "subjectAltName=DNS:*.nodes,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
leaf dnsr2 ca "subjectAltName=DNS:r2,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
for m in m1 m2 m3 m4; do
    leaf $m ca "subjectAltName=URI:$m,DNS:$m,DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
done
leaf m9 ca "subjectAltName=URI:m9" "extendedKeyUsage=clientAuth"

# openssl's configuration syntax cannot write a zero byte into a name.
/usr/bin/python3 - <<'PY'
import datetime
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

ca_key = serialization.load_pem_private_key(open("ca.key", "rb").read(), None)
ca = x509.load_pem_x509_certificate(open("ca.pem", "rb").read())
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime.utcnow()
names = [x509.UniformResourceIdentifier("bad\x00uri"), x509.UniformResourceIdentifier("clean")]
cert = (x509.CertificateBuilder()
        .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "zerouri")]))
        .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=3650))
        .add_extension(x509.SubjectAlternativeName(names), critical=False)
        .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
        .sign(ca_key, hashes.SHA256()))
open("zerouri.pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
open("zerouri.key", "wb").write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
PY
chmod 600 ./*.key

# The probe nodes: every member may serve as well as call.
mkdir -p nodes
cp ca.pem nodes/ca.pem
(
    cd nodes
    for n in n0 n1 n2; do
        leaf $n ../ca "subjectAltName=URI:$n,DNS:$n,DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth,clientAuth"
    done
    chmod 600 ./*.key
)
