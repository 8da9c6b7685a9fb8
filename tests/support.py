"""Fakes and helpers that every area's tests share."""

from model.offline import simulator_session


class AsWheel:
    """A wheel for the model's offline session whose spin_wheel is the given callable."""

    def __init__(self, spin):
        self.spin_wheel = spin


def plain_session(base_unit, initial_balance, goal, max_loss, spin):
    """The model's offline session, drawing each result from spin()."""
    return simulator_session(AsWheel(spin), base_unit, initial_balance, goal, max_loss)
