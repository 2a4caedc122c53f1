// Median, spread and extremes of a list of milliseconds, as the benchmarks print them.
export function stats(samples) {
  if (samples.length === 0) return "no samples";
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];
  const ms = (v) => v.toFixed(2);
  return (
    `median ${ms(at(0.5))} ms (p25 ${ms(at(0.25))}, p75 ${ms(at(0.75))}), ` +
    `min ${ms(sorted[0])}, p95 ${ms(at(0.95))}, max ${ms(sorted.at(-1))} ms (n=${sorted.length})`
  );
}
