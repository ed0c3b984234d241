// The page under test was opened at its start address: it holds the launch's secret.
sessionStorage.setItem('kyv-bridge-secret', 'unit-test')
