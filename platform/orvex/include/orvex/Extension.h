/* What the simulator host expects of an extension library.
 *
 * The host loads each extension with dlopen, looks up ORVEX_InitExtension and calls it once, on the
 * host's main thread, before the robot program starts. A result other than 0 is a failure: the host
 * reports it and exits. Extensions are never unloaded.
 */
#ifndef ORVEX_EXTENSION_H
#define ORVEX_EXTENSION_H

#include <stdint.h>

#define ORVEX_EXTENSION_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*ORVEX_InitExtensionFn)(void);

#define ORVEX_INIT_EXTENSION_SYMBOL "ORVEX_InitExtension"

#ifdef __cplusplus
}
#endif

#endif /* ORVEX_EXTENSION_H */
