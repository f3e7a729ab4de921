// Cover images come through the host: the page's own origin answers `/cover?url=…` from the
// core's cover cache (fetched by the core, so the host map applies and every view does not ask
// the image host again), and the content security policy allows images from that origin only.

/** The address at which the page shows the cover image `url`; none for none. */
export function coverSrc(url?: string | null): string | undefined {
  if (!url) return undefined;
  return /^https?:\/\//i.test(url) ? `/cover?url=${encodeURIComponent(url)}` : url;
}

/** A transparent pixel: a cover that cannot be had shows its square's own background. */
export const blankImage = 'data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7';
