"""Writes smoke/add.onnx: y = a + b over float32 [2]. Proves ONNX Runtime is installed and linked."""
import os
import sys

from onnx import TensorProto, checker, helper, save

out = os.path.join(sys.argv[1], "smoke")
os.makedirs(out, exist_ok=True)
a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [2])
b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [2])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
graph = helper.make_graph([helper.make_node("Add", ["a", "b"], ["y"])], "add", [a, b], [y])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
checker.check_model(model)
save(model, os.path.join(out, "add.onnx"))
