#pragma once

#include <string>

namespace bench {

// The figures of the several-encoder runs, each from a vorpade of its own.
struct EncoderFigures {
    double oneEncoderRate = 0;     // ReadCard replies per second, 16 clients on one encoder
    double fourEncoderRate = 0;    // the same clients spread over four encoders
    double busyAnswerSeconds = 0;  // from the request to the busy answer, encoder held for 3 s
    bool busyAnswered = false;     // the answer was the busy reply
    int failures = 0;              // requests of the two rate runs that did not succeed
};

// Every encoder's library calls take 200 ms (the simulated encoder's delay); every read is of a
// blank card (read and beep: two calls). Gives false when a server did not start.
bool MeasureEncoders(const std::string& binDir, EncoderFigures& figures);

}  // namespace bench
