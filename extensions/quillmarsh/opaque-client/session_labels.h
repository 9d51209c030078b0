#ifndef QM_SESSION_LABELS_H
#define QM_SESSION_LABELS_H
/* Labels of the session-key derivations and of the request-signature scope. The server uses the
 * same texts (the test peer reads them from here). */
#define QM_LABEL_SESSION_SALT "quillmarsh-session-v1"         /* 21 bytes */
#define QM_LABEL_REQUEST_INTEGRITY "qm-request-integrity"     /* 20 bytes */
#define QM_LABEL_RESPONSE_INTEGRITY "qm-response-integrity"   /* 21 bytes */
#define QM_LABEL_RESPONSE_ENCRYPTION "qm-response-encryption" /* 22 bytes */
#define QM_LABEL_SESSION_RESUMPTION "qm-session-resumption"   /* 21 bytes */
#define QM_LABEL_SCOPE_TERMINATOR "quillmarsh_request"        /* 18 bytes */
#endif
