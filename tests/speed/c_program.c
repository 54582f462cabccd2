/* The speed header as a C99 caller sees it, linked against the shared
 * library: defaults, a refusal and a message. Exits non-zero on a fault. */
#include <stdio.h>
#include <string.h>

#include "naro_speed.h"

int main(void) {
    NAROSpeed_settings s;
    int32_t frames = -1;
    char msg[64];
    if (NAROSpeed_default_settings(&s) != NARO_SPEED_OK) return 1;
    if (s.num_orders != 1 || s.orders[0] != 1.0 || s.lost_confidence != 0.5) return 2;
    /* sample rate still 0: refused */
    if (NAROSpeed_frame_count(&s, 1000, &frames) != NARO_SPEED_E_INVALID_PARAMETER || frames != -1) return 3;
    if (NAROSpeed_status_message(NARO_SPEED_E_RIDGE_LOST, (int32_t)sizeof msg, msg) != NARO_SPEED_OK) return 4;
    if (strstr(msg, "lost") == NULL) return 5;
    if (sizeof(NAROSpeed_settings) != 136) return 6;
    printf("OK: %s\n", msg);
    return 0;
}
