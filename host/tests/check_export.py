# Reads an export with the clients a user has, Debian's xarray, netCDF4
# and NumPy, and compares it with the text result it came from: the grid's
# values and the tables' rows must be the distinct root lines, sorted.
#   /usr/bin/python3 check_export.py RESULT NC NPY CSV JSON TASK
import json
import sys

import numpy
import xarray

result, nc, npy, csv, sidecar, task = sys.argv[1:7]
lines = sorted({line for line in open(result).read().split("\n") if line})
text = numpy.array([[float(v) for v in line.split()] for line in lines]).reshape(-1, 3)
text = text[numpy.lexsort((text[:, 2], text[:, 1], text[:, 0]))]

sheet = xarray.open_dataset(nc)
assert sheet.z.dims == ("y", "x"), sheet.z.dims
assert sheet.attrs["task"] == task, sheet.attrs
assert sheet.attrs["Conventions"] == "CF-1.8"
assert int(sheet.attrs["distinct_roots"]) == len(text), (sheet.attrs["distinct_roots"], len(text))
# The grid is the task's: increasing coordinates, one a column of the text.
assert (numpy.diff(sheet.x.values) > 0).all() and (numpy.diff(sheet.y.values) > 0).all()
assert set(text[:, 0]) <= set(sheet.x.values) and set(text[:, 1]) <= set(sheet.y.values)
found = sheet.z.stack(column=("x", "y")).dropna("column")
grid = numpy.column_stack([found.x.values, found.y.values, found.values])
grid = grid[numpy.lexsort((grid[:, 2], grid[:, 1], grid[:, 0]))]
assert numpy.array_equal(grid, text), "the NetCDF grid differs from the distinct root lines"

table = numpy.load(npy)
assert table.dtype == numpy.float64 and table.shape == (len(text), 3), (table.dtype, table.shape)
assert numpy.array_equal(table, text), "the .npy differs from the sorted distinct root lines"

header = open(csv).readline()
assert header == "x,y,z\n", header
assert numpy.array_equal(numpy.loadtxt(csv, delimiter=",", skiprows=1, ndmin=2), text), "the .csv differs"

described = json.load(open(sidecar))
assert described["task"] == task and described["columns"] == ["x", "y", "z"], described
assert described["distinct_roots"] == len(text)
print("ok", len(text))
