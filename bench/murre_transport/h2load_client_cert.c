// Loaded into h2load, which has no option for a client certificate: every TLS context it makes
// presents the certificate and key named by QM_H2LOAD_CERT and QM_H2LOAD_KEY, so that it can load
// a server that requires mutual TLS.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdio.h>
#include <stdlib.h>

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
    static SSL_CTX* (*next)(const SSL_METHOD*) = NULL;
    if (!next) next = (SSL_CTX * (*)(const SSL_METHOD*)) dlsym(RTLD_NEXT, "SSL_CTX_new");
    SSL_CTX* ctx = next ? next(method) : NULL;
    const char* cert = getenv("QM_H2LOAD_CERT");
    const char* key = getenv("QM_H2LOAD_KEY");
    if (ctx && cert && key &&
        (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1)) {
        fprintf(stderr, "h2load_client_cert: cannot load %s and %s\n", cert, key);
    }
    return ctx;
}
