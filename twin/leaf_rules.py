"""Plain-Python twin of the leaf rule module.

Loaded as ``calvora.transpiler.core.substitute.linear_substitute.leaf_rules``,
it registers the linear handlers for subscripted nodes, elements, numbers,
array shapes, placeholders and decision variables, and defines
``_get_bound_value`` for integer-variable bounds.
"""

# An import that fails for want of the host (none installed, or one
# without a name imported here) says what the rules need of it, once.
try:
    import calvora as cv
    from .substitute import LinearSubstitutedExpr, _linear_substitute_dispatch
    from .substitute_ph_expr import substitute_ph_expr
    from calvora.transpiler.exceptions import SubstituteException
    from calvora.transpiler.core import VariableMap, InstanceData
except ImportError as _error:
    _needed = "needs the host package calvora with its transpiler core"
    if _needed not in str(_error):
        _error.msg = (
            "{} (the rule module leaf_rules {}, calvora.transpiler.core and its substitute modules: "
            "none is installed here, or this calvora lacks what the rules import)".format(_error, _needed)
        )
        _error.args = (_error.msg,)
    raise


# type flags: made at run time (a class statement, or a C type made from a
# spec), and closed to attribute changes (C types only)
_HEAPTYPE = 1 << 9
_IMMUTABLETYPE = 1 << 8


def _type_name(value):
    """The name the interpreter's messages give the type of ``value``: a type
    made in C carries its module ("collections.OrderedDict", "numpy.int64")
    unless it is a builtin; a class made in Python only its own name."""
    cls = type(value)
    made_in_c = not cls.__flags__ & _HEAPTYPE or cls.__flags__ & _IMMUTABLETYPE
    if made_in_c and cls.__module__ != "builtins":
        return "{}.{}".format(cls.__module__, cls.__name__)
    return cls.__name__


def _subscripts(exprs, data):
    """The subscript expressions evaluated to a tuple of ints; a float that is
    not integral is refused rather than truncated to another element's index."""
    subscripts = []
    for s in exprs:
        value = substitute_ph_expr(s, data)
        if type(value) is int:
            index = value
        else:
            index = int(value)
            # compared as an exact float: a subclass's own comparison is not asked
            if isinstance(value, float) and float.__float__(value) != index:
                raise ValueError(
                    "subscript {!r} is not an integer: it would be truncated to {!r} and name another element".format(
                        value, index
                    )
                )
        subscripts.append(index)
    return tuple(subscripts)


def _(expression: "cv.expression.variables.variable.Subscripts", data: "InstanceData", var_map: "VariableMap"):
    subscripts = _subscripts(expression.subscripts, data)
    if isinstance(expression.variable, cv.expression.variables.deci_vars.DecisionVariable):
        label = expression.variable.label
        if label in data.fixed_variables and subscripts in data.fixed_variables[label]:
            return LinearSubstitutedExpr({}, constant=data.fixed_variables[label][subscripts])
        if isinstance(expression.variable, cv.Binary):
            var_index = var_map.add_variable(expression.variable.label, subscripts)
        elif isinstance(expression.variable, cv.Integer):
            lower = _get_bound_value(expression.variable.lower, subscripts, data)
            upper = _get_bound_value(expression.variable.upper, subscripts, data)
            var_index = var_map.add_int_variable(expression.variable.label, subscripts, lower, upper)
        else:
            raise SubstituteException(f"{type(expression.variable)} is not supported.")
        return LinearSubstitutedExpr(coeff={var_index: 1.0}, constant=0.0)
    value = data.get_value(expression.variable.uuid, subscripts)
    return LinearSubstitutedExpr({}, constant=value)


_ = _linear_substitute_dispatch.register(_)


def _get_bound_value(expr: "cv.expression.Expression", subscripts: "tuple[int, ...]", data: "InstanceData") -> "float":
    if expr.is_operatable():
        return substitute_ph_expr(expr, data)
    return data.get_value(expr.uuid, subscripts)


def _(expression: "cv.expression.variables.variable.Element", data: "InstanceData", var_map: "VariableMap"):
    el_value = data.indices[expression.uuid]
    return LinearSubstitutedExpr({}, constant=el_value)


_ = _linear_substitute_dispatch.register(_)


def _(expression: "cv.expression.expression.Number", data: "InstanceData", var_map: "VariableMap"):
    coeff = {}
    return LinearSubstitutedExpr(coeff, constant=expression.value)


_ = _linear_substitute_dispatch.register(_)


def _(expression: "cv.expression.variables.ArrayShape", data: "InstanceData", var_map: "VariableMap"):
    if isinstance(expression.array, cv.Subscripts):
        subscripts = _subscripts(expression.array.subscripts, data)
        get_value = data.get_value
        ph_value = get_value(expression.array.variable.uuid, subscripts)
        if expression.dimension == 0:
            value = len(ph_value)
        else:
            value = ph_value.shape[expression.dimension]
    elif expression.array.uuid in data.tensor_data:
        ph_value = data.tensor_data[expression.array.uuid]
        value = ph_value.shape[expression.dimension]
    else:
        ph_value = data.jagged_data[expression.array.uuid]
        if expression.dimension == 0:
            value = len(ph_value)
        else:
            raise ValueError(
                "jagged array {!r} has no size in dimension {!r}: its rows differ in "
                "length; subscript the array to measure one of its rows".format(
                    expression.array.uuid, expression.dimension
                )
            )
    return LinearSubstitutedExpr({}, constant=value)


_ = _linear_substitute_dispatch.register(_)


def _(expression: "cv.expression.variables.Placeholder", data: "InstanceData", var_map: "VariableMap"):
    get_value = data.get_value
    value = get_value(expression.uuid, ())
    return LinearSubstitutedExpr({}, constant=value)


_ = _linear_substitute_dispatch.register(_)


def _(expression: "cv.expression.variables.DecisionVariable", data: "InstanceData", var_map: "VariableMap"):
    scalar_subscripts = ()
    if expression.label in data.fixed_variables and scalar_subscripts in data.fixed_variables[expression.label]:
        return LinearSubstitutedExpr({}, data.fixed_variables[expression.label][scalar_subscripts])
    if isinstance(expression, cv.Binary):
        var_index = var_map.add_variable(expression.label, scalar_subscripts)
    elif isinstance(expression, cv.Integer):
        lower = _get_bound_value(expression.lower, scalar_subscripts, data)
        upper = _get_bound_value(expression.upper, scalar_subscripts, data)
        var_index = var_map.add_int_variable(expression.label, scalar_subscripts, lower, upper)
    else:
        raise SubstituteException(f"{type(expression)} is not supported.")
    if not (type(var_index) is int or var_index is None):
        raise TypeError("Expected %s, got %.200s" % ("int", _type_name(var_index)))
    return LinearSubstitutedExpr(coeff={var_index: 1.0}, constant=0.0)


_ = _linear_substitute_dispatch.register(_)
