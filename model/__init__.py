"""The strategy's rules once, in plain Python: the offline session that Tall_Heron_Simulator
plays (model.offline) and the live session (model.live): its money, progression, stop tests and
result word, and the whole session against a host, as Tall_Heron_Strategy plays it
(model.live.live_session). The tests hold the module to them, the benchmark times the offline
session as its plain-Python and Cython peers, and the exact and floating-point solvers take their
money steps from them."""
