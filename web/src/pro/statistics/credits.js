// The credits tab: amounts arrive in millionths of a credit.
export const CHARGE_WINDOW = 100

// Credits with two decimals, more (up to six) when a small amount would show as 0.00.
export function creditAmount(micro) {
  const n = Number(micro) || 0
  const credits = n / 1e6
  if (n === 0 || Math.abs(n) >= 10000) return credits.toFixed(2)
  return String(Number(credits.toFixed(6)))
}

// The charges among the last 100 account requests: those with an amount above 0.
export function chargesOf(credits) {
  const requests = credits?.requests || []
  return requests.slice(0, CHARGE_WINDOW).filter((r) => typeof r.actual_micro === 'number' && r.actual_micro > 0)
}
