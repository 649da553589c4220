"""Plain-Python twin of the arithmetic rule module.

Loaded as ``calvora.transpiler.core.substitute.higher_subsititute.arith_rules``,
it defines the coefficient arithmetic of the polynomial form (``add_coeff``,
``mul_coeff``), the combinators of substituted expressions (``add_expr``,
``mul_expr``, ``power_expr``) and registers ``binary_substitute`` for binary
operator nodes.
"""

# An import that fails for want of the host (none installed, or one
# without a name imported here) says what the rules need of it, once.
try:
    import typing as typ
    from math import ldexp as _ldexp
    import calvora as cv
    from calvora.transpiler.core import VariableMap, InstanceData
    from calvora.transpiler.core.substitute.linear_substitute import linear_substitute
    from .substitute import (
        HigherSubstitutedExprTree,
        SubsExprAdd,
        SubsExprMul,
        SubsExprNode,
        SubsExprPower,
        PolySubstitutedExpr,
        higher_substitute,
        _higher_substitute,
    )
except ImportError as _error:
    _needed = "needs the host package calvora with its transpiler core"
    if _needed not in str(_error):
        _error.msg = (
            "{} (the rule module arith_rules {}, calvora.transpiler.core and its substitute modules: "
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


def _arg_type_error(name, expected, value):
    return TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)" % (name, expected, _type_name(value))
    )


def _as_float(value):
    # float(value) the way the interpreter converts a float argument: a float
    # subclass gives its value, a type with the float or the index slot is
    # converted by it, anything else (a string too) is refused with "must be
    # real number, not <type>". Which slots a type made in C fills cannot be
    # read from Python (numpy.str_ has no float slot, yet __float__ is found
    # on its base), so the conversion itself is asked: ldexp by 0 converts
    # its argument so and returns the double as it is, -0.0 and NaN too.
    return _ldexp(value, 0)


def _coeff_args(left_coeff, left_constant, right_coeff, right_constant):
    """The constants as floats, once both maps are known to be exact dicts;
    the constants are converted first, the left one first."""
    left_constant = _as_float(left_constant)
    right_constant = _as_float(right_constant)
    if type(left_coeff) is not dict:
        raise _arg_type_error("left_coeff", "dict", left_coeff)
    if type(right_coeff) is not dict:
        raise _arg_type_error("right_coeff", "dict", right_coeff)
    return left_constant, right_constant


def _join_keys(left_k, right_k):
    # the key of a product monomial, never sorted; a key that is no tuple is
    # made one as tuple() does, the left one first
    return tuple(left_k) + tuple(right_k)


def add_coeff(
    left_coeff: "typ.Dict[typ.Tuple[int, ...], float]",
    left_constant: "float",
    right_coeff: "typ.Dict[typ.Tuple[int, ...], float]",
    right_constant: "float",
):
    left_constant, right_constant = _coeff_args(left_coeff, left_constant, right_coeff, right_constant)
    for key, value in right_coeff.items():
        left_coeff[key] = left_coeff.get(key, 0) + value
    return left_coeff, left_constant + right_constant


def add_expr(left: "HigherSubstitutedExprTree", right: "HigherSubstitutedExprTree") -> "HigherSubstitutedExprTree":
    if isinstance(left, SubsExprNode) and isinstance(right, SubsExprNode):
        coeff, constant = add_coeff(left.expr.coeff, left.expr.constant, right.expr.coeff, right.expr.constant)
        return SubsExprNode(PolySubstitutedExpr(coeff, constant))
    if isinstance(left, SubsExprAdd):
        if isinstance(right, SubsExprAdd):
            return SubsExprAdd(left.operands + right.operands)
        return SubsExprAdd(left.operands + [right])
    if isinstance(right, SubsExprAdd):
        return SubsExprAdd(right.operands + [left])
    return SubsExprAdd([left, right])


def mul_coeff(
    left_coeff: "typ.Dict[typ.Tuple[int, ...], float]",
    left_constant: "float",
    right_coeff: "typ.Dict[typ.Tuple[int, ...], float]",
    right_constant: "float",
) -> "tuple[typ.Dict[typ.Tuple[int, ...], float], float]":
    left_constant, right_constant = _coeff_args(left_coeff, left_constant, right_coeff, right_constant)
    new_coeff = {}
    for left_k, left_v in left_coeff.items():
        # a key made by an earlier pass may come back as a left key
        if left_k in new_coeff:
            new_coeff[left_k] = new_coeff[left_k] + left_v * right_constant
        else:
            new_coeff[left_k] = left_v * right_constant
        for right_k, right_v in right_coeff.items():
            mul_key = _join_keys(left_k, right_k)
            new_coeff[mul_key] = new_coeff.get(mul_key, 0.0) + left_v * right_v
    for right_k, right_v in right_coeff.items():
        new_coeff[right_k] = new_coeff.get(right_k, 0.0) + right_v * left_constant
    return new_coeff, left_constant * right_constant


def mul_expr(left: "HigherSubstitutedExprTree", right: "HigherSubstitutedExprTree") -> "HigherSubstitutedExprTree":
    if isinstance(left, SubsExprNode) and isinstance(right, SubsExprNode):
        if (len(left.expr.coeff) == 0 and left.expr.constant == 0.0) or (
            len(right.expr.coeff) == 0 and right.expr.constant == 0.0
        ):
            return SubsExprNode(PolySubstitutedExpr({}, 0.0))
        new_coeff, constant = mul_coeff(left.expr.coeff, left.expr.constant, right.expr.coeff, right.expr.constant)
        return SubsExprNode(PolySubstitutedExpr(new_coeff, constant))
    return SubsExprMul([left, right])


def power_expr(operand: "HigherSubstitutedExprTree", exponent: "int") -> "HigherSubstitutedExprTree":
    if type(exponent) is not int:
        raise _arg_type_error("exponent", "int", exponent)
    return SubsExprPower(operand, exponent)


@_higher_substitute.register
def binary_substitute(
    expression: "cv.expression.BinaryOperator", data: "InstanceData", var_map: "VariableMap"
) -> "HigherSubstitutedExprTree":
    if isinstance(expression, cv.expression.expression.Add):
        left = higher_substitute(expression.left, data, var_map)
        right = higher_substitute(expression.right, data, var_map)
        return add_expr(left, right)
    if isinstance(expression, cv.expression.expression.Mul):
        left = higher_substitute(expression.left, data, var_map)
        if isinstance(left, SubsExprNode) and len(left.expr.coeff) == 0 and left.expr.constant == 0.0:
            return SubsExprNode(PolySubstitutedExpr({}, constant=0.0))
        right = higher_substitute(expression.right, data, var_map)
        return mul_expr(left, right)
    if isinstance(expression, cv.expression.expression.Power):
        operand = higher_substitute(expression.left, data, var_map)
        exponent = linear_substitute(expression.right, data, var_map)
        exp_value = exponent.constant
        # Only the constant of the exponent is used: a variable term would be
        # dropped without a word.
        for value in exponent.coeff.values():
            if value:
                raise ValueError(
                    "an exponent must be a constant, but its linear form has variable terms {!r}".format(exponent.coeff)
                )
        power = int(exp_value)
        if isinstance(exp_value, float) and float.__float__(exp_value) != power:
            raise ValueError("exponent {!r} is not an integer: it would be truncated to {!r}".format(exp_value, power))
        return power_expr(operand, power)
    if isinstance(expression, cv.expression.expression.Div):
        left = expression.left
        right = linear_substitute(expression.right, data, var_map)
        right_value = right.constant
        for value in right.coeff.values():
            if value:
                raise ValueError(
                    "a divisor must be a constant, but its linear form has variable terms {!r}".format(right.coeff)
                )
        return binary_substitute(left * (1 / right_value), data, var_map)
    raise TypeError(f"{type(expression)} is not supported.")
