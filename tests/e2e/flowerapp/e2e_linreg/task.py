"""Synthetic data and the linear model shared by the ServerApp and ClientApp."""

import numpy as np

# Ground truth that every node's data is drawn from: y = X @ TRUE_W + TRUE_B + noise.
TRUE_W = np.array([2.0, -3.0, 0.5])
TRUE_B = 1.0
NUM_FEATURES = TRUE_W.shape[0]
NOISE = 0.05


def initial_params() -> np.ndarray:
    """Weights followed by the bias, all zero."""
    return np.zeros(NUM_FEATURES + 1)


def load_data(seed: int, num_examples: int = 200) -> tuple[np.ndarray, np.ndarray]:
    """Deterministic local data; each seed gets its own shifted feature region,
    so no single node's data is representative on its own."""
    rng = np.random.default_rng(seed)
    shift = (seed % 7) - 3.0
    x = rng.normal(loc=shift * 0.2, scale=1.0, size=(num_examples, NUM_FEATURES))
    y = x @ TRUE_W + TRUE_B + rng.normal(scale=NOISE, size=num_examples)
    return x, y


def mse(params: np.ndarray, x: np.ndarray, y: np.ndarray) -> float:
    pred = x @ params[:-1] + params[-1]
    return float(np.mean((pred - y) ** 2))


def train(
    params: np.ndarray, x: np.ndarray, y: np.ndarray, steps: int, lr: float
) -> np.ndarray:
    """Full-batch gradient descent on the mean squared error."""
    p = params.astype(np.float64).copy()
    n = x.shape[0]
    for _ in range(steps):
        err = x @ p[:-1] + p[-1] - y
        grad_w = 2.0 * x.T @ err / n
        grad_b = 2.0 * err.mean()
        p[:-1] -= lr * grad_w
        p[-1] -= lr * grad_b
    return p
