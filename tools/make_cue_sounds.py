"""Writes the sound-cue resources: one WAV per theme and cue ("bell-start.wav", ...) and, under
system/, stand-ins for the named system sounds this desktop does not have ("Tink.wav", ...).

Everything is synthesised here with the standard library only and is deterministic (fixed noise
seeds, no clock), so every build bundles byte-identical files. 48 kHz 16-bit mono, which Qt's
sound effect plays as is; each file peaks at PEAK and starts and ends in silence.

Usage: make_cue_sounds.py <output folder>
"""
import math
import os
import random
import struct
import sys
import wave

RATE = 48000
PEAK = 0.5
# Zeros before and after every sound, and the fades into them.
PAD = 0.005
FADE_IN = 0.002
FADE_OUT = 0.03

THEMES = ["soft", "glass", "wood", "bubble", "bell", "kalimba", "airy"]
CUES = ["start", "stop", "cancel"]
SYSTEM = ["Tink", "Pop", "Bottle", "Ping", "Glass", "Funk"]


def samples(seconds):
    return int(round(seconds * RATE))


def partials(freq, seconds, ratios, amps, decays, attack=0.003, glide=0.0):
    """A sum of sine partials with exponential decays; `glide` bends the pitch by that fraction."""
    n = samples(seconds)
    out = [0.0] * n
    for ratio, amp, decay in zip(ratios, amps, decays):
        phase = 0.0
        for i in range(n):
            t = i / RATE
            f = freq * ratio * (1.0 + glide * t / seconds)
            phase += 2 * math.pi * f / RATE
            env = math.exp(-t / decay) * min(1.0, t / attack)
            out[i] += amp * env * math.sin(phase)
    return out


def resonant_noise(freq, seconds, q, decay, attack, seed):
    """White noise through a two-pole resonator at `freq`: a breath or a knock."""
    rng = random.Random(seed)
    n = samples(seconds)
    r = math.exp(-math.pi * freq / (q * RATE))
    a1 = -2 * r * math.cos(2 * math.pi * freq / RATE)
    a2 = r * r
    y1 = y2 = 0.0
    out = []
    for i in range(n):
        t = i / RATE
        x = rng.uniform(-1.0, 1.0)
        y = x - a1 * y1 - a2 * y2
        y2, y1 = y1, y
        out.append(y * (1 - r) * math.exp(-t / decay) * min(1.0, t / attack))
    return out


def mix(parts):
    """Overlays (start seconds, samples) pairs."""
    length = max(samples(start) + len(s) for start, s in parts)
    out = [0.0] * length
    for start, s in parts:
        offset = samples(start)
        for i, v in enumerate(s):
            out[offset + i] += v
    return out


def finish(s):
    """Fades, pads with silence and scales to PEAK."""
    n = len(s)
    fade_in, fade_out = samples(FADE_IN), samples(FADE_OUT)
    for i in range(min(fade_in, n)):
        s[i] *= i / fade_in
    for i in range(min(fade_out, n)):
        s[n - 1 - i] *= i / fade_out
    peak = max(abs(v) for v in s)
    pad = [0.0] * samples(PAD)
    return pad + [v * PEAK / peak for v in s] + pad


# One voice per theme: a note of `freq` lasting `seconds`.
def soft(freq, seconds):
    return partials(freq, seconds, [1, 2], [1, 0.12], [0.12, 0.06], attack=0.02)


def glass(freq, seconds):
    return partials(freq, seconds, [1, 2.76, 5.40, 8.93], [1, 0.5, 0.25, 0.12], [0.25, 0.12, 0.06, 0.03])


def wood(freq, seconds):
    body = partials(freq, seconds, [1, 3.93, 9.2], [1, 0.35, 0.1], [0.06, 0.025, 0.01], attack=0.001)
    knock = resonant_noise(freq * 2, seconds, 4, 0.008, 0.0005, seed=int(freq))
    return [a + 3 * b for a, b in zip(body, knock)]


def bubble(freq, seconds):
    return partials(freq, seconds, [1], [1], [seconds / 2], attack=0.01, glide=0.8)


def bell(freq, seconds):
    ratios = [0.5, 1, 1.19, 1.56, 2.0, 2.51, 3.01]
    amps = [0.35, 1, 0.45, 0.35, 0.3, 0.18, 0.1]
    decays = [0.5, 0.35, 0.25, 0.2, 0.15, 0.1, 0.07]
    return partials(freq, seconds, ratios, amps, decays, attack=0.002)


def kalimba(freq, seconds):
    return partials(freq, seconds, [1, 2.0, 5.4], [1, 0.15, 0.4], [0.18, 0.09, 0.02], attack=0.001)


def airy(freq, seconds):
    breath = resonant_noise(freq, seconds, 12, 0.1, 0.03, seed=int(freq) + 1)
    tone = partials(freq, seconds, [1], [0.25], [0.1], attack=0.03)
    return [20 * a + b for a, b in zip(breath, tone)]


# Voice, root note and note length: ringing voices get longer notes.
VOICES = {"soft": (soft, 523.25, 0.22), "glass": (glass, 1318.5, 0.4), "wood": (wood, 659.25, 0.18),
          "bubble": (bubble, 392.0, 0.12), "bell": (bell, 880.0, 0.45), "kalimba": (kalimba, 783.99, 0.3),
          "airy": (airy, 1046.5, 0.25)}


def cue(theme, name):
    voice, root, note = VOICES[theme]
    fifth = root * 1.5
    low = root * 2 / 3
    if name == "start":  # rising
        parts = [(0.0, voice(root, note)), (0.09, voice(fifth, note + 0.08))]
    elif name == "stop":  # falling
        parts = [(0.0, voice(fifth, note)), (0.09, voice(root, note + 0.08))]
    else:  # cancel: two quick low notes
        parts = [(0.0, voice(low, note * 0.6)), (0.11, voice(low * 0.94, note))]
    return finish(mix(parts))


def system(name):
    if name == "Tink":
        s = partials(2093.0, 0.12, [1, 5.4], [1, 0.3], [0.03, 0.01], attack=0.0005)
    elif name == "Pop":
        s = partials(900.0, 0.08, [1], [1], [0.025], attack=0.001, glide=-0.7)
    elif name == "Bottle":
        tone = partials(380.0, 0.35, [1, 2], [1, 0.08], [0.12, 0.05], attack=0.03)
        breath = resonant_noise(380.0, 0.35, 20, 0.1, 0.03, seed=380)
        s = [a + 8 * b for a, b in zip(tone, breath)]
    elif name == "Ping":
        s = partials(1760.0, 0.6, [1, 2], [1, 0.1], [0.2, 0.08], attack=0.001)
    elif name == "Glass":
        s = partials(2100.0, 0.8, [1, 2.76, 5.4], [1, 0.4, 0.15], [0.3, 0.12, 0.05], attack=0.001)
    else:  # Funk: low, odd harmonics, a little vibrato
        n = samples(0.35)
        s, phase = [], 0.0
        for i in range(n):
            t = i / RATE
            phase += 2 * math.pi * (200.0 - 40 * t + 6 * math.sin(2 * math.pi * 14 * t)) / RATE
            s.append(sum(math.sin(k * phase) / k for k in (1, 3, 5, 7)) * math.exp(-t / 0.12) * min(1.0, t / 0.004))
    return finish(s)


def write(path, s):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    frames = b"".join(struct.pack("<h", max(-32767, min(32767, int(round(v * 32767))))) for v in s)
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames)


def main():
    out = sys.argv[1]
    for theme in THEMES:
        for name in CUES:
            write(os.path.join(out, f"{theme}-{name}.wav"), cue(theme, name))
    for name in SYSTEM:
        write(os.path.join(out, "system", f"{name}.wav"), system(name))


if __name__ == "__main__":
    main()
