"""ServerApp: FedAvg over all SuperNodes; fails the run unless every round had
`min-nodes` replies and the final global model fits every node's data."""

from logging import INFO

import numpy as np
from flwr.app import ArrayRecord, Context, MetricRecord, RecordDict
from flwr.common.logger import log
from flwr.serverapp import Grid, ServerApp
from flwr.serverapp.strategy import FedAvg
from flwr.serverapp.strategy.strategy_utils import aggregate_metricrecords

from e2e_linreg import task

app = ServerApp()


def _with_reply_count(records: list[RecordDict], weighting_key: str) -> MetricRecord:
    aggregated = aggregate_metricrecords(records, weighting_key)
    aggregated["replies"] = len(records)
    return aggregated


@app.main()
def main(grid: Grid, context: Context) -> None:
    num_rounds = int(context.run_config["num-server-rounds"])
    min_nodes = int(context.run_config["min-nodes"])
    max_final_mse = float(context.run_config["max-final-mse"])

    strategy = FedAvg(
        fraction_train=1.0,
        fraction_evaluate=1.0,
        min_train_nodes=min_nodes,
        min_evaluate_nodes=min_nodes,
        min_available_nodes=min_nodes,
        train_metrics_aggr_fn=_with_reply_count,
        evaluate_metrics_aggr_fn=_with_reply_count,
    )
    result = strategy.start(
        grid=grid,
        initial_arrays=ArrayRecord([task.initial_params()]),
        num_rounds=num_rounds,
        timeout=600,
    )

    for phase, per_round in (
        ("train", result.train_metrics_clientapp),
        ("evaluate", result.evaluate_metrics_clientapp),
    ):
        if sorted(per_round) != list(range(1, num_rounds + 1)):
            raise RuntimeError(f"{phase}: rounds completed {sorted(per_round)}")
        for rnd, metrics in per_round.items():
            if int(metrics["replies"]) < min_nodes:
                raise RuntimeError(
                    f"{phase} round {rnd}: {metrics['replies']} replies < {min_nodes}"
                )

    final_mse = float(result.evaluate_metrics_clientapp[num_rounds]["eval-mse"])
    params = result.arrays.to_numpy_ndarrays()[0]
    if not final_mse <= max_final_mse:
        raise RuntimeError(f"final eval-mse {final_mse} > {max_final_mse}")
    log(
        INFO,
        "E2E-RESULT ok rounds=%d nodes_per_round=%d final_eval_mse=%.5f params=%s",
        num_rounds,
        min(int(m["replies"]) for m in result.train_metrics_clientapp.values()),
        final_mse,
        np.array2string(params, precision=3),
    )
