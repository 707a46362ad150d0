"""What the test-data generators share: a checked ONNX model and a compiled bundle folder."""
import os

import numpy as np
from onnx import TensorProto, checker, helper, numpy_helper, save

OPSET = 13
# Pinned, so the written files do not follow the installed onnx package's default.
IR_VERSION = 8


def model(nodes, inputs, outputs, initializers=(), name="g"):
    graph = helper.make_graph(nodes, name, inputs, outputs, initializer=list(initializers))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    checker.check_model(m)
    return m


def bundle(path, manifest, networks, manifest_name="coremldata.bin"):
    """Writes the folder `path`: each network under its file name and the manifest text."""
    os.makedirs(path, exist_ok=True)
    for file, m in networks.items():
        save(m, os.path.join(path, file))
    with open(os.path.join(path, manifest_name), "w") as f:
        f.write(manifest)


def token_codes(codes, out, vocab, blank):
    """Nodes reading audio that carries its own transcript: a value of 0.5 + id / 2048 in `codes`
    names token id (clipped to the vocabulary), anything below 0.5 gives `blank`; into `out`."""
    def const(name, value):
        return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value), name))
    return [
        const("half", np.array(0.5, dtype=np.float32)),
        helper.make_node("GreaterOrEqual", [codes, "half"], ["coded"]),
        helper.make_node("Sub", [codes, "half"], ["offset"]),
        const("scale", np.array(2048.0, dtype=np.float32)),
        helper.make_node("Mul", ["offset", "scale"], ["scaled"]),
        helper.make_node("Round", ["scaled"], ["rounded"]),
        const("lowest", np.array(0.0, dtype=np.float32)),
        const("highest", np.array(float(vocab - 1), dtype=np.float32)),
        helper.make_node("Clip", ["rounded", "lowest", "highest"], ["clipped"]),
        helper.make_node("Cast", ["clipped"], ["ids"], to=TensorProto.INT64),
        const("blank", np.array(blank, dtype=np.int64)),
        helper.make_node("Where", ["coded", "ids", "blank"], [out]),
    ]
