// Reading the core's values defensively.

export function listOf(value) {
  return Array.isArray(value) ? value : [];
}

// An id that names a record: a number that is neither 0 nor not-a-number.
export const usable = (n) => typeof n === "number" && n !== 0 && !Number.isNaN(n);
