"""The voice table of the speaker-timeline fixtures: eight speakers, each a pure tone of its own
pitch, and the mel band that each front end of the package sees that tone in.

The diarization tests build their audio from this table (tests/support/SpeakerTimeline) and the
generators of diarization test models import it, so that a model that listens to one band per
speaker and the audio agree. Written to <testdata>/speakers/voices.json.
"""
import json
import math
import os
import sys

import numpy as np

SAMPLE_RATE = 16000
N_FFT = 512
BIN_HZ = SAMPLE_RATE / N_FFT  # 31.25 Hz

# The package's log-mel front end (Slaney scale over 0 Hz to half the sample rate) at the band
# counts its callers use.
FRONT_ENDS = {"mel128": 128, "mel80": 80, "mel23": 23}

LINEAR_STEP = 200.0 / 3.0
BREAK_HZ = 1000.0
BREAK_MEL = BREAK_HZ / LINEAR_STEP
LOG_STEP = math.log(6.4) / 27.0


def hertz_to_mel(f):
    return f / LINEAR_STEP if f < BREAK_HZ else BREAK_MEL + math.log(f / BREAK_HZ) / LOG_STEP


def mel_to_hertz(m):
    return LINEAR_STEP * m if m < BREAK_MEL else BREAK_HZ * math.exp((m - BREAK_MEL) * LOG_STEP)


def filterbank(n_mels, n_fft=N_FFT, sample_rate=SAMPLE_RATE):
    """Triangular Slaney-normalized filters, n_mels × (n_fft / 2 + 1), as the C++ front end builds them."""
    top = hertz_to_mel(sample_rate / 2)
    edges = [mel_to_hertz(top * i / (n_mels + 1)) for i in range(n_mels + 2)]
    freqs = [sample_rate * k / n_fft for k in range(n_fft // 2 + 1)]
    bank = np.zeros((n_mels, len(freqs)), dtype=np.float64)
    for j in range(n_mels):
        left, centre, right = edges[j], edges[j + 1], edges[j + 2]
        scale = 2.0 / (right - left)
        for k, f in enumerate(freqs):
            if left <= f < centre:
                bank[j, k] = scale * (f - left) / (centre - left)
            elif centre <= f <= right:
                bank[j, k] = scale * (right - f) / (right - centre)
    return bank, edges


def band_of(pitch, n_mels):
    bank, _ = filterbank(n_mels)
    return int(np.argmax(bank[:, int(round(pitch / BIN_HZ))]))


def voices():
    """Eight voices: the centres of every second band of the coarsest front end, on FFT bins, so
    that neighbouring voices lie at least one band apart in every front end."""
    _, edges = filterbank(FRONT_ENDS["mel23"])
    table = []
    for index in range(8):
        centre = edges[2 * index + 2]  # centre of band 2·index + 1
        pitch = round(centre / BIN_HZ) * BIN_HZ
        table.append({"index": index, "label": "S%d" % (index + 1), "pitchHz": pitch,
                      "bands": {name: band_of(pitch, n) for name, n in FRONT_ENDS.items()}})
    for name in FRONT_ENDS:
        bands = [v["bands"][name] for v in table]
        assert all(b - a >= 2 for a, b in zip(bands, bands[1:])), (name, bands)
    return table


def main(out_dir):
    folder = os.path.join(out_dir, "speakers")
    os.makedirs(folder, exist_ok=True)
    document = {
        "sampleRate": SAMPLE_RATE,
        "frontEnds": {name: {"nMels": n, "nFFT": N_FFT, "fMin": 0.0, "fMax": SAMPLE_RATE / 2}
                      for name, n in FRONT_ENDS.items()},
        "voices": voices(),
    }
    with open(os.path.join(folder, "voices.json"), "w") as f:
        json.dump(document, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main(sys.argv[1])
