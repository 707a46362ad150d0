#ifndef SONALITH_CENTROID_LINKAGE_H
#define SONALITH_CENTROID_LINKAGE_H

/* Centroid linkage (UPGMC) over squared Euclidean distances, C-callable. Never throws: every
   failure is a status code. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  CENTROID_LINKAGE_OK = 0,
  CENTROID_LINKAGE_NULL_OR_EMPTY = 1, /* null pointer, or dim 0 with n >= 1 */
  CENTROID_LINKAGE_TOO_LARGE = 2,     /* n or dim, or (n - 1) * dim or 2n, reach 2^31 */
  CENTROID_LINKAGE_CAPACITY = 3,      /* capacity below 4(n - 1) */
  CENTROID_LINKAGE_NO_MEMORY = 4,
  CENTROID_LINKAGE_NAN = 5,           /* a NaN distance or another standard exception */
  CENTROID_LINKAGE_UNKNOWN = 255
};

/* `data`: n rows of dim doubles, row-major. On success with n >= 2, `out` holds n - 1 rows of
   [smaller node, larger node, distance, size]; merge s makes node n + s. */
uint32_t fastcluster_compute_centroid_linkage(const double* data, uint64_t n, uint64_t dim, double* out,
                                              uint64_t capacity);

#ifdef __cplusplus
}
#endif

#endif
