"""Writes offline-clustering/vbx.json: random PLDA-like features with warm starts and the VBx
iterations on them in float64 numpy, written straight from the update equations (smoothing of the
one-hot warm start, speaker posteriors, responsibilities, mixture weights and the ELBO), as the
reference for the C++ refinement.
"""
import json
import os
import sys

import numpy as np

OUT = sys.argv[1]


def smooth(gamma, factor):
    r = gamma * factor
    e = np.exp(r - r.max(axis=1, keepdims=True))
    gamma = e / e.sum(axis=1, keepdims=True)
    return gamma / gamma.sum(axis=1, keepdims=True)


def vbx(x, phi, gamma, max_iters, tol, fa, fb):
    t, d = x.shape
    s = gamma.shape[1]
    pi = np.full(s, 1.0 / s)
    phi = np.maximum(phi, 1e-12)
    rho = x * np.sqrt(phi)
    g = -0.5 * (d * np.log(2 * np.pi) + (x ** 2).sum(axis=1))
    r = fa / fb
    elbos = []
    prev = 0.0
    for i in range(max_iters):
        n = gamma.sum(axis=0)
        inv_l = 1.0 / (1.0 + r * n[:, None] * phi[None, :])
        alpha = r * inv_l * (gamma.T @ rho)
        c = ((alpha ** 2 + inv_l) * phi).sum(axis=1)
        log_p = fa * (rho @ alpha.T - 0.5 * c[None, :] + g[:, None])
        z = log_p + np.log(np.maximum(pi, 1e-8))[None, :]
        m = z.max(axis=1, keepdims=True)
        u = np.exp(z - m).sum(axis=1, keepdims=True)
        gamma = np.exp(z - m) / u
        ell = (m + np.log(u)).sum()
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        elbo = ell + fb * 0.5 * (np.log(inv_l).sum() - inv_l.sum() - (alpha ** 2).sum() + s * d)
        elbos.append(float(elbo))
        if i > 0 and abs(elbo - prev) < tol:
            break
        prev = elbo
    return gamma, pi, elbos


def case(rng, t, d, speakers, warm, max_iters, tol, fa, fb):
    centres = rng.normal(0, 3, size=(speakers, d))
    truth = rng.integers(0, speakers, size=t)
    x = centres[truth] + rng.normal(0, 1, size=(t, d))
    phi = rng.uniform(0.5, 4.0, size=d)
    init = np.where(rng.random(t) < 0.8, truth % warm, rng.integers(0, warm, size=t))
    init[:warm] = np.arange(warm)
    gamma0 = np.zeros((t, warm))
    gamma0[np.arange(t), init] = 1.0
    gamma, pi, elbos = vbx(x, phi, smooth(gamma0, 7.0), max_iters, tol, fa, fb)
    return {"features": x.tolist(), "psi": phi.tolist(), "initialClusters": init.tolist(),
            "maxIterations": max_iters, "tolerance": tol, "Fa": fa, "Fb": fb,
            "gamma": gamma.tolist(), "pi": pi.tolist(), "elbos": elbos}


def main():
    rng = np.random.default_rng(47)
    cases = [case(rng, 60, 16, 3, 4, 20, 1e-4, 0.07, 0.8),
             case(rng, 120, 128, 5, 5, 20, 1e-4, 0.07, 0.8),
             case(rng, 40, 8, 2, 3, 1, 1e-4, 0.3, 17.0),
             case(rng, 90, 32, 4, 6, 40, 1e-9, 0.5, 2.0)]
    os.makedirs(os.path.join(OUT, "offline-clustering"), exist_ok=True)
    with open(os.path.join(OUT, "offline-clustering", "vbx.json"), "w") as f:
        json.dump({"cases": cases}, f)


main()
