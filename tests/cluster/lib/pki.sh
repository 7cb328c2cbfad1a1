# Certificates of the local test cluster, made with openssl.
# shellcheck shell=bash

# mk_ca DIR NAME CN
mk_ca() {
	local d=$1 n=$2 cn=$3
	openssl ecparam -name prime256v1 -genkey -noout -out "$d/$n.key" 2>/dev/null &&
		openssl req -x509 -new -key "$d/$n.key" -subj "/CN=$cn" -days 3650 -out "$d/$n.crt" \
			-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign,digitalSignature" 2>/dev/null ||
		die "openssl could not create the CA $n in $d"
}

# mk_cert DIR NAME CA SUBJECT server|client [SAN]
mk_cert() {
	local d=$1 n=$2 ca=$3 subj=$4 kind=$5 san=${6:-}
	local ext="$d/$n.ext"
	{
		echo "basicConstraints=critical,CA:FALSE"
		echo "keyUsage=critical,digitalSignature,keyEncipherment"
		if [[ $kind == server ]]; then echo "extendedKeyUsage=serverAuth"; else echo "extendedKeyUsage=clientAuth"; fi
		[[ -n $san ]] && echo "subjectAltName=$san"
	} >"$ext"
	openssl ecparam -name prime256v1 -genkey -noout -out "$d/$n.key" 2>/dev/null &&
		openssl req -new -key "$d/$n.key" -subj "$subj" -out "$d/$n.csr" 2>/dev/null &&
		openssl x509 -req -in "$d/$n.csr" -CA "$d/$ca.crt" -CAkey "$d/$ca.key" -CAcreateserial \
			-days 3650 -extfile "$ext" -out "$d/$n.crt" 2>/dev/null ||
		die "openssl could not create the certificate $n in $d"
	rm -f "$d/$n.csr" "$d/$n.ext"
}

# make_pki DIR: everything the components and the kubeconfig contexts need.
make_pki() {
	local d=$1
	mkdir -p "$d"
	mk_ca "$d" ca orvu-test-cluster-ca
	mk_ca "$d" front-proxy-ca orvu-test-front-proxy-ca
	# Unrelated to everything above: for tests that must refuse a server or client on a wrong CA.
	mk_ca "$d" bad-ca orvu-test-unrelated-ca
	mk_cert "$d" bad-client bad-ca "/O=system:masters/CN=bad-ca-admin" client
	mk_cert "$d" bad-server bad-ca "/CN=localhost" server "IP:127.0.0.1,DNS:localhost"

	mk_cert "$d" apiserver ca "/CN=kube-apiserver" server \
		"IP:127.0.0.1,IP:10.96.0.1,DNS:localhost,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc,DNS:kubernetes.default.svc.cluster.local"
	mk_cert "$d" apiserver-kubelet-client ca "/O=system:masters/CN=kube-apiserver-kubelet-client" client
	mk_cert "$d" front-proxy-client front-proxy-ca "/CN=front-proxy-client" client
	mk_cert "$d" agent ca "/CN=orvu-node-agent" server "IP:127.0.0.1,DNS:localhost"
	# The aggregator checks an aggregated server against SERVICE.NAMESPACE.svc; the metrics
	# stand-in is registered through the ExternalName service kube-system/localhost.
	mk_cert "$d" metrics ca "/CN=orvu-metrics" server "DNS:localhost.kube-system.svc,DNS:localhost,IP:127.0.0.1"
	mk_cert "$d" admin ca "/O=system:masters/CN=orvu-admin" client
	mk_cert "$d" controller-manager ca "/CN=system:kube-controller-manager" client
	mk_cert "$d" scheduler ca "/CN=system:kube-scheduler" client
	mk_cert "$d" node-agent ca "/O=system:masters/CN=orvu-node-agent" client

	openssl genrsa -out "$d/sa.key" 2048 2>/dev/null &&
		openssl rsa -in "$d/sa.key" -pubout -out "$d/sa.pub" 2>/dev/null ||
		die "openssl could not create the service-account key in $d"
	rm -f "$d"/*.srl
	chmod 600 "$d"/*.key
}
