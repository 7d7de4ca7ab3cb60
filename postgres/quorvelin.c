/* The Quorvelin functions for PostgreSQL: fingerprints of bytea values and
 * their scores, through the library's C face.
 *
 * Every result depends on the arguments alone (a call site keeps only which
 * values passed the check), which is what lets the planner run the functions
 * in parallel workers and a distributed engine run them on the nodes that
 * hold the rows.
 *
 * None of them checks for interrupts: a comparison takes microseconds, and a
 * scan checks between rows; only fingerprinting a large value runs long (a
 * few seconds for the largest bytea, 1 GB), and a cancel then waits for it to
 * end. */
#include "postgres.h"

#include "catalog/pg_type.h"
#include "fmgr.h"
#include "nodes/primnodes.h"
#include "nodes/supportnodes.h"
#include "utils/array.h"

#include <quorvelin.h>

PG_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);

typedef struct Bytes {
    const uint8_t* data;
    size_t length;
} Bytes;

/* The options of every fingerprint: the library's defaults, less the
 * diagnostic line (standard error is the server log) and less the worker
 * pool (a backend runs no threads of a library's own). The chunks of a large
 * value are then scanned on the calling thread, which gives the bytes the
 * pool would. */
static HashConfig* generation_options;

void _PG_init(void) {
    generation_options = hf_config_new();
    hf_config_set_diagnostics(generation_options, false);
    hf_config_set_single_threaded(generation_options, true);
}

typedef hf_result (*Generator)(const uint8_t*, uint64_t, const HashConfig*);

/* The fingerprint of argument 0 in a bytea of the backend's memory, or NULL
 * for an empty value, which has none, and for a value with no code to
 * fingerprint (hf_hash_code). */
static Datum hash_argument(FunctionCallInfo fcinfo, Generator generate) {
    bytea* input = PG_GETARG_BYTEA_PP(0);
    const size_t length = VARSIZE_ANY_EXHDR(input);
    hf_result result;
    bytea* fingerprint;

    if (length == 0) PG_RETURN_NULL();
    result = generate((const uint8_t*)VARDATA_ANY(input), length, generation_options);
    PG_FREE_IF_COPY(input, 0);
    if (result.error_code == HF_ERROR_NO_CODE) PG_RETURN_NULL();
    if (result.error_code != HF_OK) elog(ERROR, "fingerprinting failed with status %d", result.error_code);

    /* Not palloc: an out-of-memory error here would jump past the release of
     * the library's buffer. */
    fingerprint = palloc_extended(VARHDRSZ + result.len, MCXT_ALLOC_NO_OOM);
    if (fingerprint != NULL) {
        SET_VARSIZE(fingerprint, VARHDRSZ + result.len);
        memcpy(VARDATA(fingerprint), result.data, result.len);
    }
    hf_result_free(result);
    if (fingerprint == NULL) ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    PG_RETURN_BYTEA_P(fingerprint);
}

/* The last value of each of the first two arguments that passed the check,
 * kept per call site for as long as the query runs. A search compares every
 * row with one fingerprint, which is then checked once instead of once a
 * row; the check costs about as much as a comparison. Only a value equal to
 * one that passed skips it, so the results do not depend on what is kept. */
typedef struct CheckedValues {
    uint8_t* data[2];
    size_t length[2];
    size_t capacity[2];
} CheckedValues;

static bool checked_before(FunctionCallInfo fcinfo, int n, Bytes bytes) {
    const CheckedValues* checked = fcinfo->flinfo != NULL ? fcinfo->flinfo->fn_extra : NULL;
    return checked != NULL && n < 2 && checked->data[n] != NULL && checked->length[n] == bytes.length &&
           memcmp(checked->data[n], bytes.data, bytes.length) == 0;
}

static void remember_checked(FunctionCallInfo fcinfo, int n, Bytes bytes) {
    CheckedValues* checked;
    if (fcinfo->flinfo == NULL || n >= 2) return;
    if (fcinfo->flinfo->fn_extra == NULL) {
        fcinfo->flinfo->fn_extra = MemoryContextAllocZero(fcinfo->flinfo->fn_mcxt, sizeof(CheckedValues));
    }
    checked = fcinfo->flinfo->fn_extra;
    if (checked->capacity[n] < bytes.length) {
        if (checked->data[n] != NULL) pfree(checked->data[n]);
        checked->data[n] = MemoryContextAlloc(fcinfo->flinfo->fn_mcxt, bytes.length);
        checked->capacity[n] = bytes.length;
    }
    memcpy(checked->data[n], bytes.data, bytes.length);
    checked->length[n] = bytes.length;
}

/* Argument n as a fingerprint of the kind the function takes. The library's
 * own check refuses what generation cannot make, so that a comparison of
 * stored values never meets a crafted one that would take long; its score
 * functions would give 0 for anything they cannot decode, which looks like
 * a real score, so refusing it here is the only way a caller learns. */
static Bytes fingerprint_argument(FunctionCallInfo fcinfo, int n, bool banded, const char* function) {
    const bytea* value = PG_GETARG_BYTEA_PP(n);
    Bytes bytes = {(const uint8_t*)VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
    char reason[256];

    if (checked_before(fcinfo, n, bytes)) return bytes;
    if (hf_check(bytes.data, bytes.length, reason, sizeof reason) != HF_OK) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                        errmsg("invalid fingerprint in argument %d of %s: %s", n + 1, function, reason)));
    }
    if ((bytes.data[0] == HF_BANDED_MAGIC) != banded) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("argument %d of %s is a %s fingerprint, not a %s one", n + 1, function,
                               banded ? "plain" : "banded", banded ? "banded" : "plain"),
                        errhint(banded ? "Plain fingerprints come from qv_hash and are compared with qv_compare."
                                       : "Banded fingerprints come from qv_hash_banded and are compared with "
                                         "qv_compare_banded.")));
    }
    remember_checked(fcinfo, n, bytes);
    return bytes;
}

PG_FUNCTION_INFO_V1(qv_hash);
Datum qv_hash(PG_FUNCTION_ARGS) {
    return hash_argument(fcinfo, hf_hash);
}

PG_FUNCTION_INFO_V1(qv_hash_banded);
Datum qv_hash_banded(PG_FUNCTION_ARGS) {
    return hash_argument(fcinfo, hf_hash_banded);
}

/* The code fingerprint of an executable, or NULL for a value that is none
 * (or holds no code that can be read): a table of files of every kind keeps
 * NULL beside the others. */
PG_FUNCTION_INFO_V1(qv_hash_code);
Datum qv_hash_code(PG_FUNCTION_ARGS) {
    return hash_argument(fcinfo, hf_hash_code);
}

PG_FUNCTION_INFO_V1(qv_compare);
Datum qv_compare(PG_FUNCTION_ARGS) {
    const Bytes a = fingerprint_argument(fcinfo, 0, false, "qv_compare");
    const Bytes b = fingerprint_argument(fcinfo, 1, false, "qv_compare");
    PG_RETURN_INT32(hf_compare(a.data, a.length, b.data, b.length));
}

PG_FUNCTION_INFO_V1(qv_compare_banded);
Datum qv_compare_banded(PG_FUNCTION_ARGS) {
    const Bytes a = fingerprint_argument(fcinfo, 0, true, "qv_compare_banded");
    const Bytes b = fingerprint_argument(fcinfo, 1, true, "qv_compare_banded");
    PG_RETURN_INT32(hf_compare_banded(a.data, a.length, b.data, b.length));
}

/* The argument as bytes, unchecked. */
static Bytes bytes_argument(FunctionCallInfo fcinfo, int n) {
    const bytea* value = PG_GETARG_BYTEA_PP(n);
    const Bytes bytes = {(const uint8_t*)VARDATA_ANY(value), VARSIZE_ANY_EXHDR(value)};
    return bytes;
}

/* The search function, called once a row: the library decodes both values
 * itself and tells an unreadable one apart (-2) from a score below the
 * threshold (-1), so the check that says why runs only then. */
PG_FUNCTION_INFO_V1(qv_compare_banded_at_least);
Datum qv_compare_banded_at_least(PG_FUNCTION_ARGS) {
    const int32 threshold = PG_GETARG_INT32(2);
    Bytes a;
    Bytes b;
    int score;

    if (threshold < 0 || threshold > 100) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("threshold %d of qv_compare_banded_at_least is out of range", threshold),
                        errdetail("A threshold is a score from 0 to 100.")));
    }
    a = bytes_argument(fcinfo, 0);
    b = bytes_argument(fcinfo, 1);
    score = hf_compare_banded_at_least(a.data, a.length, b.data, b.length, (uint8_t)threshold);
    if (score == HF_UNREADABLE) {
        fingerprint_argument(fcinfo, 0, true, "qv_compare_banded_at_least");
        fingerprint_argument(fcinfo, 1, true, "qv_compare_banded_at_least");
        elog(ERROR, "checked banded fingerprints could not be compared");
    }
    if (score == HF_BELOW_THRESHOLD) PG_RETURN_NULL();
    PG_RETURN_INT32(score);
}

PG_FUNCTION_INFO_V1(qv_band);
Datum qv_band(PG_FUNCTION_ARGS) {
    const Bytes banded = fingerprint_argument(fcinfo, 0, true, "qv_band");
    unsigned band = 0;

    if (hf_banded_info(banded.data, banded.length, &band, NULL) != HF_OK) {
        elog(ERROR, "a checked banded fingerprint gave no band");
    }
    PG_RETURN_INT32((int32)band);
}

PG_FUNCTION_INFO_V1(qv_input_length);
Datum qv_input_length(PG_FUNCTION_ARGS) {
    const Bytes banded = fingerprint_argument(fcinfo, 0, true, "qv_input_length");
    uint64_t length = 0;

    if (hf_banded_info(banded.data, banded.length, NULL, &length) != HF_OK) {
        elog(ERROR, "a checked banded fingerprint gave no input length");
    }
    /* The header holds 64 bits, and a crafted one can be consistent with a
     * length no bytea could have. */
    if (length > (uint64_t)PG_INT64_MAX) {
        ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                        errmsg("input length %llu of a banded fingerprint is out of range for bigint",
                               (unsigned long long)length)));
    }
    PG_RETURN_INT64((int64)length);
}

/* The keys of a banded fingerprint, as the bigint[] a GIN index holds;
 * keys_of is hf_index_keys or hf_index_keys_v2, most its capacity. */
typedef uint8_t (*KeysFunction)(const uint8_t*, uint64_t, int64_t*, size_t, size_t*);
static Datum keys_array(FunctionCallInfo fcinfo, KeysFunction keys_of, size_t most, const char* function) {
    const Bytes banded = fingerprint_argument(fcinfo, 0, true, function);
    int64_t keys[HF_INDEX_KEYS_V2_MAX];
    Datum elements[HF_INDEX_KEYS_V2_MAX];
    size_t count = 0;

    if (keys_of(banded.data, banded.length, keys, most, &count) != HF_OK || count > most) {
        elog(ERROR, "a checked banded fingerprint gave no index keys");
    }
    for (size_t i = 0; i < count; i++) elements[i] = Int64GetDatum(keys[i]);
    PG_RETURN_ARRAYTYPE_P(construct_array(elements, (int)count, INT8OID, sizeof(int64), FLOAT8PASSBYVAL,
                                          TYPALIGN_DOUBLE));
}

/* The keys a GIN index on this expression holds: records that may score
 * high share a key with high probability, so `&&` between the keys of a row
 * and of the query picks the candidates, and the threshold function still
 * scores each one exactly. */
PG_FUNCTION_INFO_V1(qv_index_keys);
Datum qv_index_keys(PG_FUNCTION_ARGS) {
    return keys_array(fcinfo, hf_index_keys, HF_INDEX_KEYS_MAX, "qv_index_keys");
}

/* The keys of the second scheme (hf_index_keys_v2), for the default match
 * rule and every stricter one. */
PG_FUNCTION_INFO_V1(qv_index_keys_v2);
Datum qv_index_keys_v2(PG_FUNCTION_ARGS) {
    return keys_array(fcinfo, hf_index_keys_v2, HF_INDEX_KEYS_V2_MAX, "qv_index_keys_v2");
}

/* A match rule's two numbers, refused with an error when out of range. */
static void check_rule(int32 least_score, int32 least_significance, const char* function) {
    if (least_score < 0 || least_score > 100) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("least score %d of %s is out of range", least_score, function),
                        errdetail("A least score is a score from 0 to 100.")));
    }
    if (least_significance < 0) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("least significance %d of %s is negative", least_significance, function),
                        errdetail("A significance counts standard deviations above chance, from 0 up.")));
    }
}

/* The match rule: a score and a common bit count far enough above what
 * unrelated inputs share by chance. The library checks both values itself;
 * only when it refuses one does the check that says why run. */
static hf_match_result match_of(FunctionCallInfo fcinfo, int32 least_score, int32 least_significance,
                                const char* function) {
    const Bytes a = bytes_argument(fcinfo, 0);
    const Bytes b = bytes_argument(fcinfo, 1);
    hf_match_result result;

    check_rule(least_score, least_significance, function);
    if (hf_match(a.data, a.length, b.data, b.length, (uint8_t)least_score, (uint32_t)least_significance,
                 &result) != HF_OK) {
        fingerprint_argument(fcinfo, 0, true, function);
        fingerprint_argument(fcinfo, 1, true, function);
        elog(ERROR, "checked banded fingerprints could not be compared");
    }
    return result;
}

/* The share of rows the planner expects a match rule to pass. The default
 * rule passed 2 to 4 rows in ten thousand of the benchmark's, where every
 * file has fifty edited copies; a repository with fewer copies has fewer
 * matches. Without it the planner takes a third of the rows, and plans what
 * follows a search (its sort, the join of a batch of queries) for thousands
 * of rows where a few come. */
#define MATCH_SELECTIVITY 1e-4

/* Whether argument n of a call is a constant integer of at least least. */
static bool constant_at_least(List* args, int n, int32 least) {
    const Node* arg = list_length(args) > n ? list_nth(args, n) : NULL;
    return arg != NULL && IsA(arg, Const) && !((const Const*)arg)->constisnull &&
           DatumGetInt32(((const Const*)arg)->constvalue) >= least;
}

/* The planner's support of qv_match: its selectivity, in a scan and in a
 * join alike. A rule given with its two numbers is as selective when both
 * are known and at least the default ones; a laxer or unknown rule (a score
 * of 0 passes every pair) gets the planner's own default. */
PG_FUNCTION_INFO_V1(qv_match_support);
Datum qv_match_support(PG_FUNCTION_ARGS) {
    Node* request = (Node*)PG_GETARG_POINTER(0);
    SupportRequestSelectivity* selectivity;

    if (!IsA(request, SupportRequestSelectivity)) PG_RETURN_POINTER(NULL);
    selectivity = (SupportRequestSelectivity*)request;
    if (list_length(selectivity->args) == 4 &&
        !(constant_at_least(selectivity->args, 2, HF_DEFAULT_MATCH_SCORE) &&
          constant_at_least(selectivity->args, 3, HF_MATCH_SIGNIFICANCE))) {
        PG_RETURN_POINTER(NULL);
    }
    selectivity->selectivity = MATCH_SELECTIVITY;
    PG_RETURN_POINTER(selectivity);
}

PG_FUNCTION_INFO_V1(qv_match_default);
Datum qv_match_default(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(match_of(fcinfo, HF_DEFAULT_MATCH_SCORE, HF_MATCH_SIGNIFICANCE, "qv_match").match);
}

PG_FUNCTION_INFO_V1(qv_match);
Datum qv_match(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(match_of(fcinfo, PG_GETARG_INT32(2), PG_GETARG_INT32(3), "qv_match").match);
}

/* The executables rule over two content fingerprints and, where there are
 * both, two code fingerprints; a NULL code fingerprint is a file without
 * code. Every argument given is checked as a banded fingerprint. */
PG_FUNCTION_INFO_V1(qv_match_executables);
Datum qv_match_executables(PG_FUNCTION_ARGS) {
    const char* function = "qv_match_executables";
    Bytes arguments[4] = {{NULL, 0}, {NULL, 0}, {NULL, 0}, {NULL, 0}};
    hf_executables_result result;

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1)) PG_RETURN_NULL();
    for (int n = 0; n < 4; n++) {
        if (!PG_ARGISNULL(n)) arguments[n] = fingerprint_argument(fcinfo, n, true, function);
    }
    if (hf_match_executables(arguments[0].data, arguments[0].length, arguments[1].data, arguments[1].length,
                             arguments[2].data, arguments[2].length, arguments[3].data, arguments[3].length,
                             &result) != HF_OK) {
        elog(ERROR, "checked banded fingerprints could not be compared");
    }
    PG_RETURN_BOOL(result.match);
}

PG_FUNCTION_INFO_V1(qv_significance);
Datum qv_significance(PG_FUNCTION_ARGS) {
    const hf_match_result result = match_of(fcinfo, 0, 0, "qv_significance");
    /* A significance is at most the square root of the bits of a filter
     * times its spread, far below INT32_MAX. */
    PG_RETURN_INT32((int32)Min(result.significance, (uint32)PG_INT32_MAX));
}

/* Containment: the share of one side's features inside the other's filter,
 * with the significance of the match rule. As for the match rule, the
 * library checks both values, and only a refusal runs the check that says
 * why (a plain fingerprint, which records no modulus, among them). */
static hf_containment_result containment_of(FunctionCallInfo fcinfo, int32 least_share, int32 least_significance,
                                            const char* function) {
    const Bytes a = bytes_argument(fcinfo, 0);
    const Bytes b = bytes_argument(fcinfo, 1);
    hf_containment_result result;

    if (least_share < 0 || least_share > 100) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("least share %d of %s is out of range", least_share, function),
                        errdetail("A share is a percentage from 0 to 100.")));
    }
    if (least_significance < 0) {
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("least significance %d of %s is negative", least_significance, function),
                        errdetail("A significance counts standard deviations above chance, from 0 up.")));
    }
    if (hf_containment(a.data, a.length, b.data, b.length, (uint8_t)least_share, (uint32_t)least_significance,
                       &result) != HF_OK) {
        fingerprint_argument(fcinfo, 0, true, function);
        fingerprint_argument(fcinfo, 1, true, function);
        elog(ERROR, "checked banded fingerprints could not be compared");
    }
    return result;
}

PG_FUNCTION_INFO_V1(qv_containment);
Datum qv_containment(PG_FUNCTION_ARGS) {
    PG_RETURN_INT32(containment_of(fcinfo, 0, 0, "qv_containment").share);
}

PG_FUNCTION_INFO_V1(qv_contained_default);
Datum qv_contained_default(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(
        containment_of(fcinfo, HF_CONTAINMENT_SHARE, HF_CONTAINMENT_SIGNIFICANCE, "qv_contained").contained);
}

PG_FUNCTION_INFO_V1(qv_contained);
Datum qv_contained(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(containment_of(fcinfo, PG_GETARG_INT32(2), PG_GETARG_INT32(3), "qv_contained").contained);
}

/* The sketch of a banded fingerprint (hf_sketch), which a search compares
 * with its query's before it reads a row's fingerprint; NULL for a plain
 * fingerprint, which has none, and for an empty value. */
PG_FUNCTION_INFO_V1(qv_sketch);
Datum qv_sketch(PG_FUNCTION_ARGS) {
    const Bytes fingerprint = bytes_argument(fcinfo, 0);
    bytea* sketch;
    size_t written = 0;

    if (fingerprint.length == 0) PG_RETURN_NULL();
    sketch = palloc(VARHDRSZ + HF_SKETCH_SIZE);
    if (hf_sketch(fingerprint.data, fingerprint.length, (uint8_t*)VARDATA(sketch), HF_SKETCH_SIZE, &written) !=
        HF_OK) {
        fingerprint_argument(fcinfo, 0, fingerprint.data[0] == HF_BANDED_MAGIC, "qv_sketch");
        elog(ERROR, "a checked fingerprint gave no sketch");
    }
    if (written == 0) PG_RETURN_NULL();
    SET_VARSIZE(sketch, VARHDRSZ + written);
    PG_RETURN_BYTEA_P(sketch);
}

/* Whether two rows' fingerprints may meet a match rule, by their sketches
 * alone: false rules the pair out; true leaves it to qv_match. */
static bool sketches_may_match(FunctionCallInfo fcinfo, int32 least_score, int32 least_significance,
                               const char* function) {
    const Bytes a = bytes_argument(fcinfo, 0);
    const Bytes b = bytes_argument(fcinfo, 1);
    int verdict;

    check_rule(least_score, least_significance, function);
    verdict = hf_sketch_may_match(a.data, a.length, b.data, b.length, (uint8_t)least_score,
                                  (uint32_t)least_significance);
    if (verdict == HF_UNREADABLE) {
        /* Which one: a sketch held against itself is refused only when it
         * is the bad one. */
        const int n = hf_sketch_may_match(a.data, a.length, a.data, a.length, 0, 0) == HF_UNREADABLE ? 1 : 2;
        ereport(ERROR, (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                        errmsg("invalid sketch in argument %d of %s", n, function),
                        errdetail("A sketch is the %d bytes qv_sketch returns for a banded fingerprint.",
                                  HF_SKETCH_SIZE)));
    }
    return verdict == 1;
}

PG_FUNCTION_INFO_V1(qv_sketch_may_match_default);
Datum qv_sketch_may_match_default(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(sketches_may_match(fcinfo, HF_DEFAULT_MATCH_SCORE, HF_MATCH_SIGNIFICANCE, "qv_sketch_may_match"));
}

PG_FUNCTION_INFO_V1(qv_sketch_may_match);
Datum qv_sketch_may_match(PG_FUNCTION_ARGS) {
    PG_RETURN_BOOL(sketches_may_match(fcinfo, PG_GETARG_INT32(2), PG_GETARG_INT32(3), "qv_sketch_may_match"));
}
