"""The network on LiteRT with its XNNPACK delegate on one thread, per inference, on the
inputs that person_segmentation_network_bench prepared (float32 values, one input after
another): one pass to warm up, then one timed on this thread's CPU clock and the wall
clock. Prints "litert <ms CPU> <ms wall> 0"; with a third argument, also writes the
outputs of the warm-up pass there (float32, one after another) for the comparison.

usage: litert_bench.py <model.tflite> <inputs.f32> [<outputs.f32>]
"""
import sys
import time

import numpy as np
from ai_edge_litert.interpreter import Interpreter


def main():
    model, inputs_path = sys.argv[1], sys.argv[2]
    interpreter = Interpreter(model_path=model, num_threads=1)
    interpreter.allocate_tensors()
    source = interpreter.get_input_details()[0]
    sink = interpreter.get_output_details()[0]
    shape = tuple(source["shape"])
    inputs = np.fromfile(inputs_path, dtype=np.float32)
    inputs = inputs.reshape((-1,) + shape[1:])

    def run_all(outputs):
        for one in inputs:
            interpreter.set_tensor(source["index"], one[np.newaxis])
            interpreter.invoke()
            if outputs is not None:
                outputs.append(interpreter.get_tensor(sink["index"]).copy())

    outputs = []
    run_all(outputs)
    if len(sys.argv) > 3:
        np.concatenate([o.reshape(-1) for o in outputs]).astype(np.float32).tofile(sys.argv[3])
    cpu, wall = time.thread_time(), time.perf_counter()
    run_all(None)
    cpu, wall = time.thread_time() - cpu, time.perf_counter() - wall
    print("litert %.4f %.4f 0" % (1e3 * cpu / len(inputs), 1e3 * wall / len(inputs)))


if __name__ == "__main__":
    main()
