"""Writes the neural-runtime layer's test bundles into <testdata>/neural: one compiled bundle
(`Name.mlmodelc`: networks plus the "coremldata.bin" manifest) per feature of the layer, and one
package (`Name.mlpackage`) for compiling."""
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

import testmodels
from testmodels import model

OUT = os.path.join(sys.argv[1], "neural")

TYPES = {
    "float16": (TensorProto.FLOAT16, np.float16),
    "float32": (TensorProto.FLOAT, np.float32),
    "float64": (TensorProto.DOUBLE, np.float64),
    "int32": (TensorProto.INT32, np.int32),
}


def bundle(name, manifest, networks):
    testmodels.bundle(os.path.join(OUT, name), manifest, networks)


def const(name, value, np_type):
    return numpy_helper.from_array(np.array(value, dtype=np_type), name)


if os.path.isdir(OUT):
    shutil.rmtree(OUT)
os.makedirs(OUT)

# y = x + 1 in each data type, computed in float so every type takes the same graph.
for tname, (ttype, np_type) in TYPES.items():
    x = helper.make_tensor_value_info("x", ttype, [2, 3])
    y = helper.make_tensor_value_info("y", ttype, [2, 3])
    m = model(
        [
            helper.make_node("Cast", ["x"], ["xf"], to=TensorProto.FLOAT),
            helper.make_node("Add", ["xf", "one"], ["yf"]),
            helper.make_node("Cast", ["yf"], ["y"], to=ttype),
        ],
        [x],
        [y],
        [const("one", 1.0, np.float32)],
    )
    bundle(
        f"AddOne_{tname}.mlmodelc",
        "sonalith-model-bundle 1\nbackend onnx\n"
        f"metadata author Parlune tests\nmetadata com.sonalith.kind add one\n"
        f"input x {tname} 2x3\noutput y {tname} 2x3\n",
        {"model.onnx": m},
    )

# Dynamic length: doubled = 2x, negated = -x over [1, N]; outputs declared in reverse order.
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])
dyn = model(
    [helper.make_node("Mul", ["x", "two"], ["doubled"]), helper.make_node("Neg", ["x"], ["negated"])],
    [x],
    [helper.make_tensor_value_info("doubled", TensorProto.FLOAT, [1, "n"]),
     helper.make_tensor_value_info("negated", TensorProto.FLOAT, [1, "n"])],
    [const("two", 2.0, np.float32)],
)
bundle("DynamicRange.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\ninput x float32 1x1..100\n"
       "output negated float32 1x1..100\noutput doubled float32 1x1..\n", {"model.onnx": dyn})
bundle("DynamicEnumerated.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\ninput x float32 1x4|1x8\n"
       "output doubled float32 1x4|1x8\noutput negated float32 1x4|1x8\n", {"model.onnx": dyn})

# Stateful: the state "acc" accumulates x; y is the new sum.
def accumulate(op):
    return model(
        [helper.make_node(op, ["acc", "x"], ["acc_out"]), helper.make_node("Identity", ["acc_out"], ["y"])],
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("acc", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4]),
         helper.make_tensor_value_info("acc_out", TensorProto.FLOAT, [1, 4])],
    )


bundle("Accumulator.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\nstate acc float32 1x4 acc_out\n"
       "function main model.onnx\ninput x float32 1x4\noutput y float32 1x4\n",
       {"model.onnx": accumulate("Add")})

# Two functions over one state: "add" adds x to it, "multiply" multiplies it by x.
bundle("MultiFunction.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\nstate acc float32 1x4 acc_out\ndefault-function add\n"
       "function multiply multiply.onnx\ninput x float32 1x4\noutput y float32 1x4\n"
       "function add add.onnx\ninput x float32 1x4\noutput y float32 1x4\n",
       {"add.onnx": accumulate("Add"), "multiply.onnx": accumulate("Mul")})

# Declares outputs of at most 8 values but returns twice its input: wrong above 4 inputs.
wrong = model(
    [helper.make_node("Concat", ["x", "x"], ["y"], axis=1)],
    [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "n"])],
    [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, None])],
)
bundle("WrongShape.mlmodelc",
       "sonalith-model-bundle 1\nbackend onnx\ninput x float32 1x1..8\noutput y float32 1x1..8\n",
       {"model.onnx": wrong})

# Decode steps over a key-value cache of a realistic size: 24 layers, keys and values of
# `positions` x 1024 each, as states. A step writes the new row at `pos` into every cache
# and attends over the whole cache; the output is the last layer's attention result.
def kv_cache_step(positions, layers=24, width=1024):
    nodes = [
        helper.make_node("Cast", ["pos"], ["pos64"], to=TensorProto.INT64),
        helper.make_node("Reshape", ["pos64", "index_shape"], ["index"]),
    ]
    inits = [const("index_shape", [1, 1], np.int64)]
    states = []
    manifest = "sonalith-model-bundle 1\nbackend onnx\n"
    h = "x"
    for l in range(layers):
        k, v = f"k_{l}", f"v_{l}"
        nodes += [
            helper.make_node("ScatterND", [k, "index", h], [f"{k}_out"]),
            helper.make_node("ScatterND", [v, "index", h], [f"{v}_out"]),
            helper.make_node("Transpose", [h], [f"{h}_t"], perm=[1, 0]),
            helper.make_node("MatMul", [f"{k}_out", f"{h}_t"], [f"s_{l}"]),
            helper.make_node("Softmax", [f"s_{l}"], [f"p_{l}"], axis=0),
            helper.make_node("Transpose", [f"p_{l}"], [f"pt_{l}"], perm=[1, 0]),
            helper.make_node("MatMul", [f"pt_{l}", f"{v}_out"], [f"h_{l}"]),
        ]
        h = f"h_{l}"
        for name in (k, v):
            states.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [positions, width]))
            manifest += f"state {name} float32 {positions}x{width} {name}_out\n"
    nodes.append(helper.make_node("Identity", [h], ["y"]))
    outputs = [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, width])]
    for l in range(layers):
        for name in (f"k_{l}", f"v_{l}"):
            outputs.append(helper.make_tensor_value_info(f"{name}_out", TensorProto.FLOAT, [positions, width]))
    m = model(nodes,
              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, width]),
               helper.make_tensor_value_info("pos", TensorProto.INT32, [1])] + states,
              outputs, inits)
    manifest += (f"input x float32 1x{width}\ninput pos int32 1\noutput y float32 1x{width}\n")
    bundle(f"KvCacheStep{positions}.mlmodelc", manifest, {"model.onnx": m})


for positions in (64, 1024):
    kv_cache_step(positions)

# A package to compile: the float32 add-one network with its manifest under the package name.
shutil.copytree(os.path.join(OUT, "AddOne_float32.mlmodelc"), os.path.join(OUT, "AddOne.mlpackage"))
os.rename(os.path.join(OUT, "AddOne.mlpackage", "coremldata.bin"),
          os.path.join(OUT, "AddOne.mlpackage", "model.manifest"))

with open(os.path.join(OUT, "stamp"), "w") as f:
    f.write("ok\n")
