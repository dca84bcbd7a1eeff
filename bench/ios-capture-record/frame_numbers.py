"""Prints how many frames the virtual device delivered over a recording: the span of the
frame numbers drawn into the first and last frames (bit i: a white block at column i)."""
import subprocess
import sys

path, width, height = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
block = max(1, min(width // 18, min(width, height) // 12))
rows = 2 * block
raw = subprocess.run(
    ["ffmpeg", "-v", "error", "-i", path, "-fps_mode", "passthrough", "-vf",
     f"crop={width}:{rows}:0:0", "-f", "rawvideo", "-pix_fmt", "gray", "-"],
    capture_output=True, check=True).stdout
size = width * rows
numbers = []
for k in range(len(raw) // size):
    frame = raw[k * size:(k + 1) * size]
    y = block + block // 2
    numbers.append(sum(1 << i for i in range(16)
                       if frame[y * width + block * (1 + i) + block // 2] > 128))
print(numbers[-1] - numbers[0] + 1 if numbers else 0)
