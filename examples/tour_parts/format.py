"""Tour stop: the pretty-printer `format` on a nested structure."""


def show_format():
    from vorn_core._native import format, kvlist_str

    config = {
        "name": "resnet",
        "layers": [64, 128, 256, 512],
        "optimizer": {"kind": "sgd", "lr": 0.1, "momentum": 0.9},
        "augment": ("flip", "crop"),
        "notes": "x" * 60,
    }
    print("format(config):")
    print(format(config))
    print("\nformat(config, compact=True, max_str_len=8):")
    print(format(config, compact=True, max_str_len=8))
    print("\nformat(config, exclude_keys={'notes'}, list_wrap_threshold=15, markdown=True):")
    print(format(config, exclude_keys={"notes"}, list_wrap_threshold=15, markdown=True))
    print("\nkvlist_str(..., label='Trainer'):")
    pairs = [("epochs", 90, 10), ("batch", 256, 128), ("seed", 0, 0)]
    print(kvlist_str(pairs, label="Trainer"))


if __name__ == "__main__":
    show_format()
