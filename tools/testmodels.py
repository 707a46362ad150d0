"""What the test-data generators share: a checked ONNX model and a compiled bundle folder."""
import os

from onnx import checker, helper, save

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
