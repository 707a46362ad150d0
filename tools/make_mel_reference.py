"""Writes log-mel features computed with numpy, as a reference for AudioMelSpectrogram.

Worked out from the feature definition alone, sharing no code with the C++ class: the
Hann window and the Slaney filterbank in single precision with the class's constants, the
power spectrum through numpy's double-precision FFT, band energies and the log in double.
Each case names its settings, the road (computeFlat, computeFlatTransposed pre-padded, or
the unpadded compute), its input signal and the expected window, filterbank and features.

Output: <testdata>/mel/reference.json
"""
import json
import os
import sys

import numpy as np

f32 = np.float32

LINEAR_STEP = f32(66.666664)  # hertz per mel below the break (200 / 3)
BREAK_HERTZ = f32(1000.0)
BREAK_MEL = np.frombuffer(bytes.fromhex("01007041"), dtype="<f4")[0]  # 1000 / LINEAR_STEP, 15.000001
LOG_STEP = f32(0.068751775)  # ln(6.4) / 27
TWO_PI = np.frombuffer(bytes.fromhex("da0fc940"), dtype="<f4")[0]  # 6.283185


# Single-precision log, exp and cos, rounded from double so that they do not depend on
# numpy's own float32 kernels.
def log32(x):
    return f32(np.log(np.float64(x)))


def exp32(x):
    return f32(np.exp(np.float64(x)))


def hertz_to_mel(hertz):
    hertz = f32(hertz)
    if hertz < BREAK_HERTZ:
        return f32(hertz / LINEAR_STEP)
    return f32(BREAK_MEL + log32(f32(hertz / f32(1000.0))) / LOG_STEP)


def mel_to_hertz(mel):
    mel = f32(mel)
    if mel < BREAK_MEL:
        return f32(LINEAR_STEP * mel)
    return f32(f32(1000.0) * exp32(f32((mel - BREAK_MEL) * LOG_STEP)))


def hann(length, periodic):
    d = length if periodic else length - 1
    i = np.arange(length, dtype=np.float32)
    x = (TWO_PI * i / f32(d)).astype(np.float32)
    cos = np.cos(x.astype(np.float64)).astype(np.float32)
    return ((f32(1.0) - cos) * f32(0.5)).astype(np.float32)


def filterbank(n_fft, n_mels, rate):
    mel_min = hertz_to_mel(0.0)
    mel_max = hertz_to_mel(f32(rate) * f32(0.5))
    h = [mel_to_hertz(mel_min + (mel_max - mel_min) * f32(i) / f32(n_mels + 1)) for i in range(n_mels + 2)]
    bins = n_fft // 2 + 1
    freqs = [f32(f32(rate) * f32(k) / f32(n_fft)) for k in range(bins)]
    bank = np.zeros((n_mels, bins), dtype=np.float32)
    for j in range(n_mels):
        left, centre, right = h[j], h[j + 1], h[j + 2]
        scale = f32(2.0) / (right - left)
        for k, fk in enumerate(freqs):
            if left <= fk < centre:
                bank[j, k] = scale * (fk - left) / (centre - left)
            elif centre <= fk <= right:
                bank[j, k] = scale * (right - fk) / (right - centre)
    return bank


def log_mel(power, bank, floor, mode):
    energy = bank.astype(np.float64) @ power
    if mode == "additive":
        return np.log(energy + floor)
    return np.where(energy <= floor, np.log(floor), np.log(np.maximum(energy, floor)))


def power_spectrum(frame):
    spectrum = np.fft.rfft(frame.astype(np.float64))
    return spectrum.real ** 2 + spectrum.imag ** 2


def preemphasised(audio, coefficient, previous):
    shifted = np.concatenate([np.array([previous], dtype=np.float32), audio[:-1]])
    return (audio - f32(coefficient) * shifted).astype(np.float32)


def features(case, audio):
    n_fft, hop, win = case["nFFT"], case["hopLength"], case["winLength"]
    window = hann(win, case["windowPeriodic"])
    bank = filterbank(n_fft, case["nMels"], case["sampleRate"])
    floor = float(f32(case["logFloor"]))
    road = case["road"]
    frames = []
    if road == "compute":
        count = (len(audio) - win) // hop + 1
        for i in range(count):
            frame = np.zeros(n_fft, dtype=np.float32)
            part = audio[i * hop:i * hop + win]
            frame[:len(part)] = part * window[:len(part)]
            frames.append(log_mel(power_spectrum(frame), bank, floor, case["logFloorMode"]))
    else:
        left = n_fft // 2 if road == "computeFlat" else 0
        padded = np.zeros(len(audio) + 2 * left, dtype=np.float32)
        signal = audio
        if case["preemph"] != 0:
            signal = preemphasised(audio, case["preemph"], case["lastAudioSample"])
        padded[left:left + len(audio)] = signal
        if road == "computeFlat":
            count = (len(padded) - win) // hop + 1
        else:
            count = max(0, (len(audio) - n_fft) // hop + 1)
        offset = (n_fft - win) // 2
        for i in range(count):
            frame = np.zeros(n_fft, dtype=np.float32)
            start = i * hop + offset
            part = padded[start:start + win]
            frame[offset:offset + len(part)] = part * window[:len(part)]
            frames.append(log_mel(power_spectrum(frame), bank, floor, case["logFloorMode"]))
    # Band-major for computeFlat and compute, frame-major for computeFlatTransposed.
    mel = np.array(frames)
    if road != "computeFlatTransposed":
        mel = mel.T
    return window, bank, mel


def signals():
    rng = np.random.default_rng(20240613)
    rate = 16000
    t = np.arange(4000) / rate
    # A tone, a chirp sweeping the whole band and a little noise, fading in.
    chirp = np.sin(2 * np.pi * (200 * t + 0.5 * (7600 - 200) / t[-1] * t ** 2))
    mixed = 0.4 * np.sin(2 * np.pi * 440 * t) + 0.25 * chirp + 0.02 * rng.standard_normal(len(t))
    mixed *= np.minimum(1.0, t / 0.05)
    # Two tones at 8 kHz with a stretch of exact silence between them (the clamped floor).
    t8 = np.arange(3000) / 8000
    tones = np.where(t8 < 0.12, 0.5 * np.sin(2 * np.pi * 300 * t8), 0.0)
    tones = np.where(t8 >= 0.22, 0.3 * np.sin(2 * np.pi * 2750 * t8) + 0.1 * np.sin(2 * np.pi * 3900 * t8), tones)
    # Speech-like: noise shaped by a slow envelope.
    noise = rng.uniform(-0.5, 0.5, 3600) * (0.6 + 0.4 * np.sin(2 * np.pi * 3 * np.arange(3600) / rate))
    return {"mixed": mixed.astype(np.float32), "tones": tones.astype(np.float32), "noise": noise.astype(np.float32)}


CASES = [
    {"name": "recognizer front end, centre padded", "signal": "mixed", "road": "computeFlat",
     "sampleRate": 16000, "nMels": 128, "nFFT": 512, "hopLength": 160, "winLength": 400, "preemph": 0.97,
     "logFloor": 2.0 ** -24, "logFloorMode": "additive", "windowPeriodic": False, "lastAudioSample": 0.25},
    {"name": "8 kHz feature provider, pre-padded, clamped", "signal": "tones", "road": "computeFlatTransposed",
     "sampleRate": 8000, "nMels": 40, "nFFT": 256, "hopLength": 80, "winLength": 200, "preemph": 0.0,
     "logFloor": 1e-10, "logFloorMode": "clamped", "windowPeriodic": True, "lastAudioSample": 0.0},
    {"name": "unpadded compute, DFT of 400", "signal": "noise", "road": "compute",
     "sampleRate": 16000, "nMels": 80, "nFFT": 400, "hopLength": 160, "winLength": 400, "preemph": 0.97,
     "logFloor": 2.0 ** -24, "logFloorMode": "additive", "windowPeriodic": False, "lastAudioSample": 0.0},
]


def rounded(values, digits):
    return [float("%.*g" % (digits, v)) for v in np.asarray(values, dtype=np.float64).ravel()]


def main():
    folder = os.path.join(sys.argv[1], "mel")
    os.makedirs(folder, exist_ok=True)
    inputs = signals()
    out = []
    for case in CASES:
        audio = inputs[case["signal"]]
        window, bank, mel = features(case, audio)
        entry = dict(case)
        entry["audio"] = rounded(audio, 9)
        entry["window"] = rounded(window, 9)
        entry["filterbank"] = rounded(bank, 9)
        entry["frames"] = int(mel.shape[1] if case["road"] != "computeFlatTransposed" else mel.shape[0])
        entry["mel"] = rounded(mel, 8)
        out.append(entry)
    with open(os.path.join(folder, "reference.json"), "w") as f:
        json.dump({"cases": out}, f, separators=(",", ":"))


if __name__ == "__main__":
    main()
