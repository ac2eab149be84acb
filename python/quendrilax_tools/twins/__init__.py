"""The Python twins of the C++ accelerator's types (speedups/): one file per type, each
with the interface of its C++ type (arguments and their defaults, methods, properties,
return values, the exceptions raised for bad arguments) and its behaviour, so that the
package runs whole without the accelerator. implementation.py picks one or the other."""
