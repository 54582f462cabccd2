/* The order header as a C99 caller sees it, linked against the shared
 * library: defaults, a short extraction, a refusal and a message. Exits
 * non-zero on a fault. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "naro_order.h"

int main(void) {
    NAROOrder_settings s;
    NAROOrder_shafts shafts;
    static double x[4096], rpm[4096], wave[4096];
    char msg[128];
    int i;
    if (NAROOrder_default_settings(&s) != NARO_ORDER_OK) return 1;
    if (s.filter_order != 2 || s.bandwidth != 2.0 || s.joint != 1 || sizeof(NAROOrder_settings) != 216) return 2;
    s.sample_rate = 1024.0;
    s.pulses_per_rev[0] = 0;
    s.bandwidth = 8.0;
    memset(&shafts, 0, sizeof shafts);
    for (i = 0; i < 4096; ++i) {
        rpm[i] = 1500.0;
        x[i] = 0.7 * cos(6.283185307179586 * 25.0 * i / 1024.0);
    }
    shafts.rpm[0] = rpm;
    if (NAROOrder_extract(&s, x, 1, 4096, &shafts, NULL, wave) != NARO_ORDER_OK) return 3;
    if (fabs(wave[2048] - x[2048]) > 1e-3) return 4;
    x[9] = NAN;
    if (NAROOrder_extract(&s, x, 1, 4096, &shafts, NULL, wave) != NARO_ORDER_E_NOT_FINITE) return 5;
    if (NAROOrder_status_message(NARO_ORDER_E_NOT_FINITE, (int32_t)sizeof msg, msg) != NARO_ORDER_OK) return 6;
    if (strstr(msg, "NaN") == NULL) return 7;
    printf("OK: %s\n", msg);
    return 0;
}
