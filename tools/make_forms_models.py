"""Writes the forms option scorer as a tiny ONNX model with the real features, and faulty copies.

The scorer does not understand text: the logit of option slot i counts the positions j below 96
where byte id j of the option is not 0 and equals byte id j of the context; its probability is
the softmax of those counts over the live slots ("option_mask" 1), 0 in padding slots, whose
logit is PADDING. So the best option of a request is known.

Output, under <testdata>/forms/:
- cua_kelvra_forms_fp16_options32.mlmodelc: the scorer ("context_ids" [1, 224], "option_ids"
  [1, 32, 96], "option_mask" [1, 32] int32 -> "logits", "probabilities" [1, 32] float32);
- cua_kelvra_forms_fp16_options32.mlpackage: the same as a package (manifest "model.manifest");
- linked/b.mlpackage, a package whose model.onnx is a link to linked/weights/model.onnx, and
  linked/a.mlpackage, a link to it;
- variants/: bundles of another contract (fourth-input, float-mask, flat-logits, extra-output,
  which is accepted) and of bad outputs (padding-logit: 1e6 in padding slots, ignored;
  padding-nan: NaN logits there; padding-mass: probability 0.01 there).
"""
import os
import shutil
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper, save

import testmodels
from testmodels import model

CONTEXT = 224
OPTION = 96
SLOTS = 32
PADDING = 0.0
F = TensorProto.FLOAT
I32 = TensorProto.INT32
HEADER = "sonalith-model-bundle 1\nbackend onnx\nmetadata com.sonalith.kind forms scorer test model\n"


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def scorer(padding=PADDING, padding_mass=0.0, mask_type=I32, flat_logits=False, fourth_input=False,
           extra_output=False):
    nodes = [
        const("s0", np.array([0], dtype=np.int64)),
        const("s96", np.array([OPTION], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        helper.make_node("Slice", ["context_ids", "s0", "s96", "axis1"], ["context_head"]),
        const("row", np.array([1, 1, OPTION], dtype=np.int64)),
        helper.make_node("Reshape", ["context_head", "row"], ["context_row"]),
        helper.make_node("Equal", ["option_ids", "context_row"], ["same"]),
        const("nothing", np.array(0, dtype=np.int32)),
        helper.make_node("Greater", ["option_ids", "nothing"], ["present"]),
        helper.make_node("And", ["same", "present"], ["agree"]),
        helper.make_node("Cast", ["agree"], ["agree_values"], to=F),
        const("axis2", np.array([2], dtype=np.int64)),
        helper.make_node("ReduceSum", ["agree_values", "axis2"], ["counts"], keepdims=0),
        helper.make_node("Cast", ["option_mask"], ["live"], to=F),
        const("padding", np.array(padding, dtype=np.float32)),
        helper.make_node("Mul", ["counts", "live"], ["live_counts"]),
        const("half", np.array(0.5, dtype=np.float32)),
        helper.make_node("Greater", ["live", "half"], ["is_live"]),
        helper.make_node("Where", ["is_live", "counts", "padding"], ["all_logits"]),
        # Softmax over the live slots: counts are at least 0, so the largest live one is the
        # largest of the masked counts.
        helper.make_node("ReduceMax", ["live_counts"], ["top"], axes=[1], keepdims=1),
        helper.make_node("Sub", ["counts", "top"], ["shifted"]),
        helper.make_node("Exp", ["shifted"], ["exps"]),
        helper.make_node("Mul", ["exps", "live"], ["live_exps"]),
        helper.make_node("ReduceSum", ["live_exps", "axis1"], ["total"], keepdims=1),
        helper.make_node("Div", ["live_exps", "total"], ["live_probabilities"]),
        const("mass", np.array(padding_mass, dtype=np.float32)),
        helper.make_node("Where", ["is_live", "live_probabilities", "mass"], ["probabilities"]),
    ]
    logits_shape = [SLOTS] if flat_logits else [1, SLOTS]
    if flat_logits:
        nodes += [const("flat", np.array([SLOTS], dtype=np.int64)),
                  helper.make_node("Reshape", ["all_logits", "flat"], ["logits"])]
    else:
        nodes.append(helper.make_node("Identity", ["all_logits"], ["logits"]))
    inputs = [helper.make_tensor_value_info("context_ids", I32, [1, CONTEXT]),
              helper.make_tensor_value_info("option_ids", I32, [1, SLOTS, OPTION]),
              helper.make_tensor_value_info("option_mask", mask_type, [1, SLOTS])]
    outputs = [helper.make_tensor_value_info("logits", F, logits_shape),
               helper.make_tensor_value_info("probabilities", F, [1, SLOTS])]
    manifest = ("input context_ids int32 1x%d\ninput option_ids int32 1x%dx%d\ninput option_mask %s 1x%d\n"
                "output logits float32 %s\noutput probabilities float32 1x%d\n" %
                (CONTEXT, SLOTS, OPTION, "int32" if mask_type == I32 else "float32", SLOTS,
                 "x".join(map(str, logits_shape)), SLOTS))
    if fourth_input:
        inputs.append(helper.make_tensor_value_info("fourth", I32, [1, SLOTS]))
        nodes.append(helper.make_node("Identity", ["fourth"], ["unused_fourth"]))
        manifest += "input fourth int32 1x%d\n" % SLOTS
    if extra_output:
        nodes.append(helper.make_node("Identity", ["counts"], ["agreement"]))
        outputs.append(helper.make_tensor_value_info("agreement", F, [1, SLOTS]))
        manifest += "output agreement float32 1x%d\n" % SLOTS
    return model(nodes, inputs, outputs, name="forms"), manifest


def write_bundle(path, network, manifest_name="coremldata.bin"):
    m, manifest = network
    testmodels.bundle(path, HEADER + manifest, {"model.onnx": m}, manifest_name)


def main():
    root = os.path.join(sys.argv[1], "forms")
    if os.path.isdir(root):
        shutil.rmtree(root)
    name = "cua_kelvra_forms_fp16_options32"
    write_bundle(os.path.join(root, name + ".mlmodelc"), scorer())
    write_bundle(os.path.join(root, name + ".mlpackage"), scorer(), "model.manifest")

    linked = os.path.join(root, "linked")
    m, manifest = scorer()
    os.makedirs(os.path.join(linked, "weights"))
    save(m, os.path.join(linked, "weights", "model.onnx"))
    package = os.path.join(linked, "b.mlpackage")
    os.makedirs(package)
    with open(os.path.join(package, "model.manifest"), "w") as f:
        f.write(HEADER + manifest)
    os.symlink(os.path.join("..", "weights", "model.onnx"), os.path.join(package, "model.onnx"))
    os.symlink("b.mlpackage", os.path.join(linked, "a.mlpackage"), target_is_directory=True)

    variants = {
        "fourth-input": scorer(fourth_input=True),
        "float-mask": scorer(mask_type=F),
        "flat-logits": scorer(flat_logits=True),
        "extra-output": scorer(extra_output=True),
        "padding-logit": scorer(padding=1e6),
        "padding-nan": scorer(padding=float("nan")),
        "padding-mass": scorer(padding_mass=0.01),
    }
    for variant, network in variants.items():
        write_bundle(os.path.join(root, "variants", variant + ".mlmodelc"), network)


if __name__ == "__main__":
    main()
