/* In the GoogleTest tests, a draw past a script fails the test that made
 * it (instead of aborting, as the stream's default does). */
#include <gtest/gtest.h>

#include "scripted_stream.h"

void ScriptedStreamRanPast(long draw) {
    ADD_FAILURE() << "draw " << draw << " runs past the script";
}
