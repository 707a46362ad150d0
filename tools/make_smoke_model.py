"""Writes smoke/add.onnx: y = a + b over float32 [2]. Proves ONNX Runtime is installed and linked."""
import os
import sys

from onnx import TensorProto, helper, save

from testmodels import model

out = os.path.join(sys.argv[1], "smoke")
os.makedirs(out, exist_ok=True)
a = helper.make_tensor_value_info("a", TensorProto.FLOAT, [2])
b = helper.make_tensor_value_info("b", TensorProto.FLOAT, [2])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [2])
save(model([helper.make_node("Add", ["a", "b"], ["y"])], [a, b], [y], name="add"), os.path.join(out, "add.onnx"))
