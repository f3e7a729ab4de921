// The batch view's table draws only the rows in view: every row has one height, and an open
// candidate list under one row adds its own height below that row.

/** Heights the table lays its rows out with (px); the stylesheet gives rows the same. */
export const ROW_HEIGHT = 56;
export const CANDIDATE_HEIGHT = 48;
/** Rows drawn beyond each edge of the view, so a quick scroll shows no gap. */
const OVERSCAN = 8;

/**
 * The rows [first, last) to draw of a table of `count` rows that starts `offset` px into its
 * scroller, seen from `scrollTop` over `viewHeight` px; `extra` px follow row `extraAt` (-1: none).
 */
export function visibleRange(scrollTop: number, viewHeight: number, offset: number, count: number, extraAt: number, extra: number) {
  const yToIndex = (y: number) => {
    const rel = y - offset;
    if (extraAt >= 0 && rel > (extraAt + 1) * ROW_HEIGHT) return Math.floor((rel - extra) / ROW_HEIGHT);
    return Math.floor(rel / ROW_HEIGHT);
  };
  const first = Math.min(count, Math.max(0, yToIndex(scrollTop) - OVERSCAN));
  const last = Math.min(count, Math.max(0, yToIndex(scrollTop + viewHeight) + 1 + OVERSCAN));
  return { first, last: Math.max(first, last) };
}
