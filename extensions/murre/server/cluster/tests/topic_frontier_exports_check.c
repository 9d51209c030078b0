/* The exported topic-frontier functions called from C: argument refusals, the caller's buffer
 * receiving at most its size minus one bytes and a NUL, and no write into a buffer of size 0. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Calls the two exported functions with arguments they must refuse and compares each refusal's
   status and message, so no database or server is needed. The prototypes are written out by hand
   and must match the exported definitions: C linkage carries no parameter types, so a mismatch
   would still link and then misbehave. A wrong result is counted and does not end the run, and
   main turns the count into the exit code. */
typedef int (*murre_topic_frontier_row_fn)(void*, uint64_t, uint8_t, uint64_t, uint64_t);
uint32_t murre_topic_frontier_upsert_v1(void*, const char*, uint32_t, const char*, uint64_t, uint8_t, uint64_t,
                                        uint64_t, char*, size_t);
uint32_t murre_topic_frontier_load_v1(void*, const char*, uint32_t, const char*, murre_topic_frontier_row_fn, void*,
                                      char*, size_t);

static const char* catalog = "11111111-1111-1111-1111-111111111111";
static int failures = 0;

/* Every refusal below comes before the context is used. */
static int context_stand_in;

/* Gives the load a non-null callback, so that a refusal has to come from another argument. */
static int never(void* user_data, uint64_t topic, uint8_t pipeline, uint64_t cold, uint64_t mark) {
    (void)user_data, (void)topic, (void)pipeline, (void)cold, (void)mark;
    return 1;
}

/* Both texts go through strcmp, so a message buffer must hold a NUL by the time it gets here. */
static void expect(const char* name, uint32_t status, uint32_t want_status, const char* message,
                   const char* want_message) {
    printf("%s: status=%u message=%s\n", name, status, message);
    if (status != want_status || strcmp(message, want_message) != 0) {
        printf("FAIL %s: want status=%u message=%s\n", name, want_status, want_message);
        failures++;
    }
}

int main(void) {
    void* context = &context_stand_in;
    char buffer[64];
    char ten[10];
    /* Starts without a NUL, so the 1-byte check passes only if the call itself writes one. */
    char one[1] = {'x'};
    char untouched[4] = "abc";
    uint32_t status;

    status = murre_topic_frontier_upsert_v1(context, catalog, 0, "shared", 9, 1, 4, 12, buffer, sizeof(buffer));
    expect("tenant 0", status, 1, buffer, "invalid typed topic frontier input");
    /* Ten bytes leave room for nine characters and the NUL, which cuts the message to "invalid t". */
    status = murre_topic_frontier_upsert_v1(context, catalog, 0, "shared", 9, 1, 4, 12, ten, sizeof(ten));
    expect("a 10-byte buffer", status, 1, ten, "invalid t");
    status = murre_topic_frontier_upsert_v1(context, catalog, 70, "shared", 9, 3, 4, 12, one, sizeof(one));
    expect("a 1-byte buffer", status, 1, one, "");
    /* These inputs are otherwise acceptable, so the size of 0 alone causes status 1, and "abc"
       must survive. */
    status = murre_topic_frontier_upsert_v1(context, catalog, 70, "shared", 9, 1, 4, 12, untouched, 0);
    expect("a buffer of size 0", status, 1, untouched, "abc");
    status = murre_topic_frontier_upsert_v1(context, catalog, 70, "shared", 9, 3, 13, 12, buffer, sizeof(buffer));
    expect("pipeline 3 below the cold boundary", status, 1, buffer, "invalid typed topic frontier input");
    status = murre_topic_frontier_upsert_v1(NULL, catalog, 70, "shared", 9, 1, 4, 12, buffer, sizeof(buffer));
    expect("no context", status, 1, buffer, "invalid typed topic frontier input");
    status = murre_topic_frontier_upsert_v1(context, NULL, 70, "shared", 9, 1, 4, 12, buffer, sizeof(buffer));
    expect("no catalog", status, 1, buffer, "invalid typed topic frontier input");
    status = murre_topic_frontier_upsert_v1(context, catalog, 70, "", 9, 1, 4, 12, buffer, sizeof(buffer));
    expect("an empty catalog group", status, 1, buffer, "invalid typed topic frontier input");
    status = murre_topic_frontier_load_v1(context, catalog, 70, "shared", NULL, NULL, buffer, sizeof(buffer));
    expect("no callback", status, 1, buffer, "invalid typed topic frontier load input");
    status = murre_topic_frontier_load_v1(context, catalog, 0, "shared", never, NULL, buffer, sizeof(buffer));
    expect("load for tenant 0", status, 1, buffer, "invalid typed topic frontier load input");
    /* There is no text to compare here, so only the status is checked: a null buffer must not be
       written to even though its size says 8. */
    status = murre_topic_frontier_load_v1(context, catalog, 70, NULL, never, NULL, NULL, 8);
    printf("no buffer: status=%u\n", status);
    if (status != 1) failures++;
    printf("%d failures\n", failures);
    return failures ? 1 : 0;
}
