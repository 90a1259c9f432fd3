"""ClientApp: trains / evaluates the linear model on this node's synthetic data."""

from flwr.app import ArrayRecord, Context, Message, MetricRecord, RecordDict
from flwr.clientapp import ClientApp

from e2e_linreg import task

app = ClientApp()


def _data_seed(context: Context) -> int:
    # `--node-config partition-id=N` picks the data explicitly; without it every
    # SuperNode still gets distinct data derived from its node id.
    if "partition-id" in context.node_config:
        return int(context.node_config["partition-id"])
    return int(context.node_id % 1_000_003)


@app.train()
def train(msg: Message, context: Context) -> Message:
    params = msg.content["arrays"].to_numpy_ndarrays()[0]
    x, y = task.load_data(_data_seed(context))
    new_params = task.train(
        params,
        x,
        y,
        steps=int(context.run_config["local-steps"]),
        lr=float(context.run_config["learning-rate"]),
    )
    metrics = MetricRecord(
        {"train-mse": task.mse(new_params, x, y), "num-examples": len(y)}
    )
    content = RecordDict(
        {"arrays": ArrayRecord([new_params]), "metrics": metrics}
    )
    return Message(content=content, reply_to=msg)


@app.evaluate()
def evaluate(msg: Message, context: Context) -> Message:
    params = msg.content["arrays"].to_numpy_ndarrays()[0]
    x, y = task.load_data(_data_seed(context))
    metrics = MetricRecord({"eval-mse": task.mse(params, x, y), "num-examples": len(y)})
    return Message(content=RecordDict({"metrics": metrics}), reply_to=msg)
