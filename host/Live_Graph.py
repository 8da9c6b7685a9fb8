"""The host's live statistics window, emulated: it shows nothing and never blocks.

Every call is logged. The window keeps the series it was last given (the strategy's own lists)
and, at run(), draws them as a PNG chart when emulated_host.settings.chart_path is set, with the
goal and loss floor lines when settings.goal and settings.max_loss are set, and at the last spin
why the session stopped when settings.chart_stop answers it.
"""

from emulated_host import host as _host
from emulated_host.chart import draw_balance_chart


class LiveGraph:
    def __new__(cls, title, strategy_name, icon_path, initial_balance):
        # Construction is a host call like any other: a test may script it to give another
        # object, or to raise.
        args = (title, strategy_name, icon_path, initial_balance)
        return _host.record("LiveGraph", args, {}, lambda: _open(cls, *args))

    @_host.operation("LiveGraph.update_graph", method=True)
    def update_graph(self, strategy_name, spins, balances, stake):
        self.strategy_name = strategy_name
        self.spins = spins
        self.balances = balances
        self.stake = stake
        self.updates += 1

    @_host.operation("LiveGraph.keep_alive", method=True)
    def keep_alive(self):
        self.kept_alive += 1

    @_host.operation("LiveGraph.run", method=True)
    def run(self):
        self.ran = True
        settings = _host.settings
        if settings.chart_path is None:
            return
        start = self.initial_balance
        draw_balance_chart(
            settings.chart_path,
            title=f"{self.title}: {self.strategy_name}",
            spins=self.spins,
            balances=self.balances,
            initial_balance=start,
            target=None if settings.goal is None else start + settings.goal,
            floor=None if settings.max_loss is None else start - settings.max_loss,
            stop=None if settings.chart_stop is None else settings.chart_stop(),
        )


def _open(cls, title, strategy_name, icon_path, initial_balance):
    graph = object.__new__(cls)
    graph.title = title
    graph.strategy_name = strategy_name
    graph.icon_path = icon_path
    graph.initial_balance = initial_balance
    graph.spins = [0]
    graph.balances = [initial_balance]
    graph.stake = 0
    graph.updates = 0
    graph.kept_alive = 0
    graph.ran = False
    _host.saved.graphs.append(graph)
    return graph
