"""Federated linear regression on synthetic data, numpy only."""
